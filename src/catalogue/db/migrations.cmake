# tavmo_embed_migrations(<target> <dir> NAME <function>)
#
# Embeds every <dir>/*.sql file into <target>: generates
# <binary dir>/<function>.h declaring
#   const tavmo::db::MigrationFS& tavmo::db::embedded::<function>();
# and a .cpp defining it with the files' texts, regenerated whenever a file
# changes, is added or is removed. Include the header as
# "<path of the current source dir below src/>/<function>.h".
include_guard(GLOBAL)

set(TAVMO_EMBED_MIGRATIONS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_migrations.cmake CACHE INTERNAL "")

function(tavmo_embed_migrations target dir)
  cmake_parse_arguments(E "" "NAME" "" ${ARGN})
  if(NOT E_NAME)
    message(FATAL_ERROR "tavmo_embed_migrations: NAME is required")
  endif()
  file(GLOB sql_files CONFIGURE_DEPENDS ${dir}/*.sql)
  list(SORT sql_files)
  set(out_h ${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}.h)
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}.cpp)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}.files)
  string(REPLACE ";" "\n" listing "${sql_files}")
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${listing}\n")
  add_custom_command(
    OUTPUT ${out_h} ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DNAME=${E_NAME} -DLIST=${list_file} -DOUT_H=${out_h} -DOUT_CPP=${out_cpp}
            -P ${TAVMO_EMBED_MIGRATIONS_SCRIPT}
    DEPENDS ${sql_files} ${list_file} ${TAVMO_EMBED_MIGRATIONS_SCRIPT}
    COMMENT "Embedding migrations ${E_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp} ${out_h})
endfunction()

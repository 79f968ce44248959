#!/usr/bin/env python3
"""Shows that scripts/check_layers.py refuses what it is meant to refuse: each
case builds a small tree (or a copy of the real one) with one fault and runs
the check on it."""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, 'check_layers.py')

AREAS = 'base named\nkit\ncatalogue\n'
README = '- `base`\n- `kit/names`\n- `catalogue/db`\n'


def small_tree(root, db_cpp='#include "kit/names/names.h"\n', db_deps='tavmo_base tavmo_names',
               db_test='', db_test_deps='', readme=README):
    files = {
        'src/areas.txt': AREAS,
        'src/README.md': readme,
        'src/base/CMakeLists.txt': 'tavmo_package()\n',
        'src/base/error.h': '#pragma once\n',
        'src/kit/names/CMakeLists.txt': 'tavmo_package(DEPS tavmo_base)\n',
        'src/kit/names/names.h': '#pragma once\n#include "base/error.h"\n',
        'src/kit/names/names.cpp': '#include "kit/names/names.h"\n',
        'src/catalogue/db/CMakeLists.txt':
            f'tavmo_package(DEPS {db_deps}' + (f' TEST_DEPS {db_test_deps}' if db_test_deps else '') + ')\n',
        'src/catalogue/db/db.cpp': '#include "base/error.h"\n' + db_cpp,
    }
    if db_test:
        files['src/catalogue/db/db_test.cpp'] = db_test
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as f:
            f.write(text)


def run(root):
    p = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


CASES = [
    # name, tree arguments, expected exit code, text the output must hold
    ('clean', {}, 0, 'include only their own and lower areas'),
    ('include not listed', {'db_deps': 'tavmo_base'}, 1,
     'does not name tavmo_names in its DEPS'),
    ('listed, never included', {'db_cpp': '', 'db_deps': 'tavmo_base tavmo_names'}, 1,
     'names tavmo_names in DEPS, but no library file'),
    ('test dependency used by a test', {'db_cpp': '', 'db_deps': 'tavmo_base',
                                        'db_test': '#include "kit/names/names.h"\n',
                                        'db_test_deps': 'tavmo_names'}, 0, ''),
    ('test dependency used by the library', {'db_deps': 'tavmo_base', 'db_test_deps': 'tavmo_names'}, 1,
     'does not name tavmo_names in its DEPS'),
    ('no line in the map', {'readme': '- `base`\n- `kit/names`\n'}, 1,
     'the map has no line for `catalogue/db`'),
    ('unknown package listed', {'db_deps': 'tavmo_base tavmo_names tavmo_nope'}, 1,
     'names tavmo_nope, which is no package'),
]


SQL_AREAS = 'base named\nlib named\ncatalogue\nbackends\nhttpapi\n'
SQL_PACKAGES = ['lib/sql', 'catalogue/db', 'backends/queue', 'backends/queue/sqlrows', 'backends/mail',
                'httpapi/handlers/fm']


def sql_tree(root, includer, in_test=False, tests_files=None):
    """A tree of the packages around the SQL layer in which one package
    (includer) includes lib/sql, from its library code or from a test."""
    files = {
        'src/areas.txt': SQL_AREAS,
        'src/README.md': ''.join(f'- `{d}`\n' for d in ['base'] + SQL_PACKAGES),
        'src/base/CMakeLists.txt': 'tavmo_package()\n',
        'src/base/error.h': '#pragma once\n',
        'src/lib/sql/sql.h': '#pragma once\n#include "base/error.h"\n',
        'src/lib/sql/sql.cpp': '#include "lib/sql/sql.h"\n',
    }
    for d in SQL_PACKAGES:
        if d == 'lib/sql':
            files['src/lib/sql/CMakeLists.txt'] = 'tavmo_package(DEPS tavmo_base)\n'
            continue
        leaf = d.rsplit('/', 1)[1]
        deps, test_deps, code, test = 'tavmo_base', '', '#include "base/error.h"\n', ''
        if d == includer:
            if in_test:
                test_deps = ' TEST_DEPS tavmo_lib_sql'
                test = '#include "lib/sql/sql.h"\n'
            else:
                deps += ' tavmo_lib_sql'
                code += '#include "lib/sql/sql.h"\n'
        files[f'src/{d}/CMakeLists.txt'] = f'tavmo_package(DEPS {deps}{test_deps})\n'
        files[f'src/{d}/{leaf}.cpp'] = code
        if test:
            files[f'src/{d}/{leaf}_test.cpp'] = test
    for path, text in (tests_files or {}).items():
        files[path] = text
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as f:
            f.write(text)
    return run(root)


REFUSED_SQL = 'only the catalogue, the job queue and lib/sql speak SQL'
SQL_CASES = [
    # name, tree arguments, expected exit code, text the output must hold
    ('the catalogue speaks SQL', {'includer': 'catalogue/db'}, 0, ''),
    ('the job queue speaks SQL', {'includer': 'backends/queue'}, 0, ''),
    ('a package below the job queue speaks SQL', {'includer': 'backends/queue/sqlrows'}, 0, ''),
    ('a handler may not', {'includer': 'httpapi/handlers/fm'}, 1,
     'src/httpapi/handlers/fm/fm.cpp:2: httpapi/handlers/fm includes "lib/sql/sql.h": ' + REFUSED_SQL),
    ('nor a handler\'s test', {'includer': 'httpapi/handlers/fm', 'in_test': True}, 1,
     'src/httpapi/handlers/fm/fm_test.cpp:1: httpapi/handlers/fm includes "lib/sql/sql.h": ' + REFUSED_SQL),
    ('nor a backend beside the job queue', {'includer': 'backends/mail'}, 1,
     'backends/mail includes "lib/sql/sql.h": ' + REFUSED_SQL),
    ('a server suite that is no SQL peer may not',
     {'includer': 'catalogue/db', 'tests_files': {'tests/support/rows.h': '#include "lib/sql/sql.h"\n'}}, 1,
     'tests/support/rows.h:1: includes "lib/sql/sql.h", but only the SQL peers in SQL_TESTS'),
    ('a listed SQL peer may',
     {'includer': 'catalogue/db', 'tests_files': {'tests/mysql_serve_test.cpp': '#include "lib/sql/sql.h"\n'}}, 0,
     ''),
    ('a listed SQL peer that includes no SQL is stale',
     {'includer': 'catalogue/db', 'tests_files': {'tests/mysql_serve_test.cpp': '#include <string>\n'}}, 1,
     'tests/mysql_serve_test.cpp: listed in SQL_TESTS of scripts/check_layers.py, but it includes no lib/sql'),
]


def sql_in_a_real_handler(root):
    """The real tree in which a handler includes lib/sql, its CMake list
    naming the package as it should: the SQL rule alone refuses it."""
    shutil.copytree(os.path.join(HERE, '..', 'src'), os.path.join(root, 'src'))
    with open(os.path.join(root, 'src/httpapi/handlers/trash/purge.cpp'), 'a') as f:
        f.write('#include "lib/sql/sql.h"\n')
    cmake = os.path.join(root, 'src/httpapi/handlers/trash/CMakeLists.txt')
    text = open(cmake).read().replace('DEPS tavmo_base', 'DEPS tavmo_base tavmo_lib_sql', 1)
    with open(cmake, 'w') as f:
        f.write(text)
    return run(root)


def upward_in_small_tree(root):
    small_tree(root)
    with open(os.path.join(root, 'src/kit/names/names.cpp'), 'a') as f:
        f.write('#include "catalogue/db/db.h"\n')
    return run(root)


def upward_in_real_tree(root):
    """The real tree with one deliberately wrong include: a naming kit that
    reaches up into the HTTP handlers."""
    shutil.copytree(os.path.join(HERE, '..', 'src'), os.path.join(root, 'src'))
    with open(os.path.join(root, 'src/kit/pathkey/pathkey.cpp'), 'a') as f:
        f.write('#include "httpapi/handlers/fm/manager.h"\n')
    return run(root)


def private_header_in_small_tree(root):
    small_tree(root)
    with open(os.path.join(root, 'src/kit/names/names_impl.h'), 'w') as f:
        f.write('#pragma once\n')
    with open(os.path.join(root, 'src/kit/names/names.cpp'), 'a') as f:
        f.write('#include "kit/names/names_impl.h"\n')    # its own: allowed
    with open(os.path.join(root, 'src/catalogue/db/db.cpp'), 'a') as f:
        f.write('#include "kit/names/names_impl.h"\n')
    return run(root)


def private_header_in_real_tree(root):
    """The real tree with a handler that reaches into the HTTP library's
    connection internals instead of its public headers."""
    shutil.copytree(os.path.join(HERE, '..', 'src'), os.path.join(root, 'src'))
    with open(os.path.join(root, 'src/httpapi/handlers/fm/manager.cpp'), 'a') as f:
        f.write('#include "lib/http/conn_impl.h"\n')
    return run(root)


def json_header_in_real_tree(root):
    """The real tree with a new header of a lower package that includes the
    whole JSON library."""
    shutil.copytree(os.path.join(HERE, '..', 'src'), os.path.join(root, 'src'))
    with open(os.path.join(root, 'src/kit/pathkey/pathkey_json.h'), 'w') as f:
        f.write('#pragma once\n#include <nlohmann/json.hpp>\n')
    return run(root)


def json_through_lib_json_in_real_tree(root):
    """The real tree with a new header that reaches the whole JSON library
    through lib/json's own header (its package naming tavmo_lib_json, so
    that rule alone refuses it)."""
    shutil.copytree(os.path.join(HERE, '..', 'src'), os.path.join(root, 'src'))
    with open(os.path.join(root, 'src/kit/pathkey/pathkey_json.h'), 'w') as f:
        f.write('#pragma once\n#include "lib/json/json.h"\n')
    cmake = os.path.join(root, 'src/kit/pathkey/CMakeLists.txt')
    text = open(cmake).read()
    if 'tavmo_lib_json' not in text:
        text = text.replace('DEPS tavmo_base', 'DEPS tavmo_base tavmo_lib_json', 1)
    with open(cmake, 'w') as f:
        f.write(text)
    code, out = run(root)
    problems = [l for l in out.splitlines() if l.startswith('  ')]
    return code, out if len(problems) == 1 else out + f'({len(problems)} problems, not one)'


def paid_json_debt_in_real_tree(root):
    """The real tree in which a listed header went over to the forward
    header, its line left in src/layer_debts.txt (a header of its own
    when the tree has no such line left)."""
    shutil.copytree(os.path.join(HERE, '..', 'src'), os.path.join(root, 'src'))
    debts_path = os.path.join(root, 'src/layer_debts.txt')
    debts = open(debts_path).read()
    header = next((l.split()[1] for l in debts.splitlines() if l.startswith('json-header ')), None)
    if header is None:
        header = 'kit/pathkey/pathkey_paid.h'
        with open(debts_path, 'a') as f:
            f.write(f'json-header {header}\n')
        with open(os.path.join(root, 'src', header), 'w') as f:
            f.write('#pragma once\n#include <nlohmann/json.hpp>\n')
    path = os.path.join(root, 'src', header)
    text = open(path).read().replace('<nlohmann/json.hpp>', '<nlohmann/json_fwd.hpp>')
    with open(path, 'w') as f:
        f.write(text)
    code, out = run(root)
    return code, out if header + ' no longer includes <nlohmann/json.hpp>' in out else out + '(not named)'


def whole_store_header_in_real_tree(root):
    """The real tree with a handler kit header that includes the whole
    catalogue store where an area interface would do."""
    shutil.copytree(os.path.join(HERE, '..', 'src'), os.path.join(root, 'src'))
    with open(os.path.join(root, 'src/httpapi/handlers/kit/probe.h'), 'w') as f:
        f.write('#pragma once\n#include "catalogue/db/store.h"\n')
    code, out = run(root)
    problems = [l for l in out.splitlines() if l.startswith('  ')]
    return code, out if len(problems) == 1 else out + f'({len(problems)} problems, not one)'


def leaf_include_in_real_tree(root):
    """The real tree with one handler family borrowing another's header,
    its CMake list naming the package as it should: the leaf rule alone
    refuses it."""
    shutil.copytree(os.path.join(HERE, '..', 'src'), os.path.join(root, 'src'))
    with open(os.path.join(root, 'src/httpapi/handlers/trash/purge.cpp'), 'a') as f:
        f.write('#include "httpapi/handlers/users/users.h"\n')
    cmake = os.path.join(root, 'src/httpapi/handlers/trash/CMakeLists.txt')
    text = open(cmake).read().replace('DEPS tavmo_base', 'DEPS tavmo_base tavmo_handlers_users', 1)
    with open(cmake, 'w') as f:
        f.write(text)
    code, out = run(root)
    problems = [l for l in out.splitlines() if l.startswith('  ')]
    return code, out if len(problems) == 1 else out + f'({len(problems)} problems, not one)'


def main():
    failed = 0
    for name, args, want_code, want_text in CASES:
        with tempfile.TemporaryDirectory() as root:
            small_tree(root, **args)
            code, out = run(root)
        ok = code == want_code and want_text in out
        failed += not ok
        print(('ok   ' if ok else 'FAIL ') + name + ('' if ok else f': exit {code}\n{out}'))
    for name, args, want_code, want_text in SQL_CASES:
        with tempfile.TemporaryDirectory() as root:
            code, out = sql_tree(root, **args)
        # A refusal names that one problem and nothing else of the tree.
        problems = [l for l in out.splitlines() if l.startswith('  ')]
        ok = code == want_code and want_text in out and len(problems) == want_code
        failed += not ok
        print(('ok   ' if ok else 'FAIL ') + name + ('' if ok else f': exit {code}\n{out}'))
    for name, case, want in [
        ('upward include in a small tree', upward_in_small_tree,
         'kit/names (area kit) includes "catalogue/db/db.h" of the higher area catalogue'),
        ('upward include in the real tree', upward_in_real_tree,
         'kit/pathkey (area kit) includes "httpapi/handlers/fm/manager.h" of the higher area httpapi'),
        ('a handler of the real tree that includes lib/sql', sql_in_a_real_handler,
         'httpapi/handlers/trash includes "lib/sql/sql.h": ' + REFUSED_SQL),
        ('another package\'s private header in a small tree', private_header_in_small_tree,
         'src/catalogue/db/db.cpp:3: includes "kit/names/names_impl.h", a private header of kit/names'),
        ('another package\'s private header in the real tree', private_header_in_real_tree,
         'includes "lib/http/conn_impl.h", a private header of lib/http'),
        ('a new header of the real tree that includes the whole JSON library', json_header_in_real_tree,
         'src/kit/pathkey/pathkey_json.h:2: a header includes <nlohmann/json.hpp>'),
        ('a new header of the real tree that reaches the JSON library through lib/json',
         json_through_lib_json_in_real_tree,
         'src/kit/pathkey/pathkey_json.h:2: a header includes "lib/json/json.h", which includes <nlohmann/json.hpp>'),
        ('a paid JSON debt left on the list', paid_json_debt_in_real_tree,
         'no longer includes <nlohmann/json.hpp> (or is gone); take it off the list'),
        ('a header of the real tree that includes the whole catalogue store', whole_store_header_in_real_tree,
         'src/httpapi/handlers/kit/probe.h:2: a header includes "catalogue/db/store.h", the whole store'),
        ('a handler family of the real tree that borrows from another', leaf_include_in_real_tree,
         'httpapi/handlers/trash includes "httpapi/handlers/users/users.h" of the leaf package '
         'httpapi/handlers/users'),
    ]:
        with tempfile.TemporaryDirectory() as root:
            code, out = case(root)
        ok = code == 1 and want in out
        failed += not ok
        print(('ok   ' if ok else 'FAIL ') + name + ('' if ok else f': exit {code}\n{out}'))
    code, out = run(os.path.join(HERE, '..'))
    ok = code == 0
    failed += not ok
    print(('ok   ' if ok else 'FAIL ') + 'the real tree passes' + ('' if ok else '\n' + out))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())

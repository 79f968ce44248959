#!/usr/bin/env python3
"""Holds the package graph of src/ honest.

Fails when
  - a package includes a package of a higher area (src/areas.txt gives the
    order, bottom to top);
  - a file includes a package that its package's CMake list does not name
    (DEPS for library code; DEPS or TEST_DEPS for tests and the headers only
    tests reach);
  - a package's CMake list names a package that none of its files includes;
  - a file includes another package's private header (a *_impl.h file);
  - a package is missing from the map in src/README.md;
  - a file outside the packages that own SQL includes lib/sql (see
    SQL_AREAS below), tests included, or a file of tests/ does that which
    is not one of the SQL peers listed in SQL_TESTS;
  - a header includes the whole <nlohmann/json.hpp> (every file that
    includes the header would parse it) outside lib/json and the model's
    codec headers (JSON_HEADERS below); headers name nlohmann::json
    through <nlohmann/json_fwd.hpp>;
  - a header outside the catalogue includes the whole catalogue store
    (catalogue/db/store.h, WHOLE_STORE below): it names the area interfaces
    it uses (catalogue/db/areas/*.h) or, to hold or pass a whole db::Store,
    catalogue/db/store_fwd.h, and the .cpp that calls through a whole store
    includes store.h;
  - a package includes a leaf package (a handler family, LEAVES below)
    that is not its own: what two families share lives in the handler kit.
    Only the areas above (the server that wires the handlers, the commands)
    and tests/ include a leaf.

src/layer_debts.txt lists the headers and leaf includes made before these
two rules, each refused once it is gone so that the list only shrinks; a
new one is never added there.

Library code is every .cpp file that is not a *_test.cpp file, and every
header such a file reaches through its includes (headers nothing includes
count as library code); the rest is test code.

  scripts/check_layers.py [TREE]    (default: the checkout this script is in)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
PACKAGE_CALL = re.compile(r'tavmo_package\s*\((.*?)\)', re.S)
TARGET = re.compile(r'^tavmo_[a-z0-9_]+$')
SOURCES = ('.h', '.hpp', '.cpp', '.inc')

# The SQL layer, and who may include it: the catalogue (every package of
# its area), which owns the database; the job queue and the packages below
# it (its drivers and the row helpers they share), which keep the queue's
# tables in the catalogue's database; the app data store (backends/appdata),
# which owns a database of its own, the apps' records, never the
# catalogue's; and lib/sql itself. Everything above
# speaks to the catalogue through its store and compares a missing row with
# db::IsNotFound. The rule holds for test files as well: a test above the
# catalogue opens a catalogue through the store fixtures
# (catalogue/db/sqlstore/store_fixture.h) and needs no SQL of its own.
SQL_PACKAGE = 'lib/sql'
SQL_AREAS = ('catalogue',)
SQL_PEERS = ('backends/queue', 'backends/appdata')

# The files of tests/ that are SQL peers and so may include lib/sql, each
# with its reason; every other file there may not. An entry whose file no
# longer includes lib/sql is refused too, so that the list stays short.
SQL_TESTS = {
    # Starts servers on one PostgreSQL catalogue and reads the rows they
    # wrote, as another server sharing it would.
    'tests/several_servers_test.cpp',
    # Starts a server on a scratch MariaDB catalogue and counts the
    # migrations it applied.
    'tests/mysql_serve_test.cpp',
    # Starts a server on a scratch PostgreSQL catalogue and reads its
    # migrations and rows.
    'tests/postgres_serve_test.cpp',
    # Starts a server on each engine's scratch catalogue and counts the
    # rows a big folder's trash, restore and purge leave.
    'tests/big_trash_engines_test.cpp',
    # Runs the queue drivers over scratch MariaDB and PostgreSQL databases.
    'tests/queue_conformance_test.cpp',
    # Starts two servers with an app on one PostgreSQL catalogue and reads
    # the schedule and job rows they wrote.
    'tests/app_schedule_two_servers_test.cpp',
    # Starts servers whose apps keep their data in a scratch PostgreSQL
    # database and reads the tables they made.
    'tests/app_data_serve_test.cpp',
}


# The headers that may include the whole nlohmann/json.hpp, directly or
# through each other: the JSON library's own, and the model's codec headers,
# which declare the model records' conversions (and the field tables they
# are written with) for the few units that encode them.
JSON_FULL = re.compile(r'^\s*#\s*include\s*<nlohmann/json\.hpp>', re.M)
JSON_HEADER_PACKAGES = ('lib/json',)
JSON_HEADERS = ('catalogue/model/json.h', 'catalogue/model/json_tables.h')

# The whole catalogue store, every area's operations: included by the
# catalogue's own headers (which make, wrap and decorate whole stores) and
# by .cpp files, never by another header, so that a file taking one area
# rebuilds only with that area.
WHOLE_STORE = 'catalogue/db/store.h'
WHOLE_STORE_AREAS = ('catalogue',)

# Leaf packages: every package under these folders, but the shared ones:
# the handler kit, and the few packages of its kind that several families
# use (the demo masks and the audit row texts, which the audit log, the
# dashboard, sign-in security and the settings share; the families' answer
# and request records with their JSON forms, compiled together so that the
# JSON library is parsed in a few units instead of in every family's).
LEAVES = ('httpapi/handlers/',)
LEAF_SHARED = ('httpapi/handlers/kit', 'httpapi/handlers/filekit', 'httpapi/handlers/demomask',
               'httpapi/handlers/auditlabel', 'httpapi/handlers/wire')


def is_leaf(package):
    return package.startswith(LEAVES) and package not in LEAF_SHARED


def read_debts(src):
    """src/layer_debts.txt: "json-header PATH" and "leaf-include LEAF <- PACKAGE"
    lines (paths relative to src/)."""
    json_headers, leaf_includes = {}, {}
    path = os.path.join(src, 'layer_debts.txt')
    if not os.path.exists(path):
        return json_headers, leaf_includes
    for number, line in enumerate(open(path, encoding='utf-8'), 1):
        words = line.split('#')[0].split()
        if not words:
            continue
        if words[0] == 'json-header' and len(words) == 2:
            json_headers[words[1]] = number
        elif words[0] == 'leaf-include' and len(words) == 4 and words[2] == '<-':
            leaf_includes[(words[1], words[3])] = number
        else:
            raise SystemExit(f'src/layer_debts.txt:{number}: not a "json-header PATH" or '
                             f'"leaf-include LEAF <- PACKAGE" line')
    return json_headers, leaf_includes


def may_include_sql(package, area):
    return (package == SQL_PACKAGE or area in SQL_AREAS
            or any(package == p or package.startswith(p + '/') for p in SQL_PEERS))


def read_areas(src):
    order, named = [], set()
    for line in open(os.path.join(src, 'areas.txt'), encoding='utf-8'):
        words = line.split('#')[0].split()
        if not words:
            continue
        order.append(words[0])
        if 'named' in words[1:]:
            named.add(words[0])
    return order, named


def find_packages(src):
    dirs = []
    for here, subdirs, files in os.walk(src):
        subdirs.sort()
        if here != src and 'CMakeLists.txt' in files:
            dirs.append(os.path.relpath(here, src))
    return dirs


def package_name(rel, named):
    area, _, rest = rel.partition('/')
    return rel if area in named or not rest else rest


def read_deps(path):
    text = re.sub(r'#[^\n]*', '', open(path, encoding='utf-8').read())
    deps, test_deps = set(), set()
    for call in PACKAGE_CALL.findall(text):
        into = None
        for word in call.split():
            if word in ('DEPS', 'TEST_DEPS', 'EXTRA_SOURCES'):
                into = {'DEPS': deps, 'TEST_DEPS': test_deps}.get(word)
            elif into is not None and TARGET.match(word):
                into.add(word)
    return deps, test_deps


def package_files(src, rel, packages):
    """The source files of one package: its folder and the sub-folders that
    are not packages of their own."""
    out = []
    top = os.path.join(src, rel)
    for here, subdirs, files in os.walk(top):
        subdirs[:] = sorted(d for d in subdirs
                            if os.path.relpath(os.path.join(here, d), src) not in packages)
        out += [os.path.join(here, f) for f in sorted(files) if f.endswith(SOURCES)]
    return out


def check(tree):
    src = os.path.join(tree, 'src')
    order, named = read_areas(src)
    rank = {a: i for i, a in enumerate(order)}
    dirs = find_packages(src)
    packages = set(dirs)
    problems = []

    lib = {d: 'tavmo_' + package_name(d, named).replace('/', '_') for d in dirs}
    by_lib = {v: k for k, v in lib.items()}
    area = {}
    for d in dirs:
        a = d.split('/')[0]
        if a not in rank:
            problems.append(f'src/{d}: the area "{a}" is not in src/areas.txt')
        area[d] = a

    def owner(include):
        d = os.path.dirname(include)
        while d:
            if d in packages:
                return d
            d = os.path.dirname(d)
        return None

    files = {}      # path -> package
    includes = {}   # path -> [(line, include text)]
    full_json = {}  # header path -> line of its <nlohmann/json.hpp> include
    for d in dirs:
        for f in package_files(src, d, packages):
            files[f] = d
            text = open(f, encoding='utf-8', errors='replace').read()
            includes[f] = [(text.count('\n', 0, m.start()) + 1, m.group(1))
                           for m in INCLUDE.finditer(text)]
            if f.endswith(('.h', '.hpp')) and (m := JSON_FULL.search(text)):
                full_json[f] = text.count('\n', 0, m.start()) + 1

    json_debts, leaf_debts = read_debts(src)
    for f, line in sorted(full_json.items()):
        rel = os.path.relpath(f, src)
        if files[f] in JSON_HEADER_PACKAGES or rel in JSON_HEADERS or rel in json_debts:
            continue
        problems.append(f'{os.path.relpath(f, tree)}:{line}: a header includes <nlohmann/json.hpp>, which '
                        f'every file including it then parses; include <nlohmann/json_fwd.hpp> and build '
                        f'the JSON in a .cpp file (typed records and their codec)')
    for rel, number in sorted(json_debts.items(), key=lambda kv: kv[1]):
        if os.path.join(src, rel) not in full_json:
            problems.append(f'src/layer_debts.txt:{number}: {rel} no longer includes <nlohmann/json.hpp> '
                            f'(or is gone); take it off the list')
    leaf_seen = set()

    def resolve(f, inc):
        local = os.path.normpath(os.path.join(os.path.dirname(f), inc))
        if local in files:
            return local
        full = os.path.join(src, inc)
        return full if full in files else None

    # The allowed headers that bring the whole library with them (lib/json's
    # json.h and fields.h, the model's codec headers): another header that
    # includes one of them parses it all the same.
    def json_allowed(f):
        return files[f] in JSON_HEADER_PACKAGES or os.path.relpath(f, src) in JSON_HEADERS

    full_allowed = {f for f in full_json if json_allowed(f)}
    grown = True
    while grown:
        grown = False
        for f in files:
            if f.endswith(('.h', '.hpp')) and json_allowed(f) and f not in full_allowed and any(
                    resolve(f, i) in full_allowed for _, i in includes[f]):
                full_allowed.add(f)
                grown = True
    for f in sorted(files):
        if not f.endswith(('.h', '.hpp')) or json_allowed(f) or os.path.relpath(f, src) in json_debts:
            continue
        for line, inc in includes[f]:
            if resolve(f, inc) in full_allowed:
                problems.append(f'{os.path.relpath(f, tree)}:{line}: a header includes "{inc}", which includes '
                                f'<nlohmann/json.hpp>, so every file including the header parses the whole '
                                f'library; include <nlohmann/json_fwd.hpp> and build the JSON in a .cpp file')

    # Library code: non-test .cpp files and every header they reach.
    included = {r for f in files for _, i in includes[f] if (r := resolve(f, i))}
    library = set()
    todo = [f for f in files if (f.endswith('.cpp') and not f.endswith('_test.cpp'))
            or (not f.endswith('.cpp') and f not in included)]
    while todo:
        f = todo.pop()
        if f in library:
            continue
        library.add(f)
        todo += [r for _, i in includes[f] if (r := resolve(f, i)) and r.endswith(('.h', '.hpp', '.inc'))]

    listed = {}
    for d in dirs:
        listed[d] = read_deps(os.path.join(src, d, 'CMakeLists.txt'))
    used = {d: (set(), set()) for d in dirs}

    for f, d in sorted(files.items()):
        deps, test_deps = listed[d]
        is_lib = f in library
        shown = os.path.relpath(f, tree)
        for line, inc in includes[f]:
            q = owner(inc)
            if q is None or q == d:
                continue
            if (inc == WHOLE_STORE and f.endswith(('.h', '.hpp')) and area[d] not in WHOLE_STORE_AREAS):
                problems.append(f'{shown}:{line}: a header includes "{inc}", the whole store of every '
                                f'area; include the area interfaces it names (catalogue/db/areas/*.h) '
                                f'or catalogue/db/store_fwd.h to hold a db::Store, and store.h in the '
                                f'.cpp that calls through it')
            if os.path.basename(inc).endswith('_impl.h'):
                problems.append(f'{shown}:{line}: includes "{inc}", a private header of {q}; '
                                f'use the public headers of {q}')
            if area[q] in rank and area[d] in rank and rank[area[q]] > rank[area[d]]:
                problems.append(f'{shown}:{line}: {d} (area {area[d]}) includes "{inc}" '
                                f'of the higher area {area[q]}')
            if is_leaf(q) and not (area[q] in rank and area[d] in rank and rank[area[d]] > rank[area[q]]):
                leaf_seen.add((q, d))
                if (q, d) not in leaf_debts:
                    problems.append(f'{shown}:{line}: {d} includes "{inc}" of the leaf package {q}; what '
                                    f'two handler families share lives in the handler kit')
            if q == SQL_PACKAGE and not may_include_sql(d, area[d]):
                problems.append(f'{shown}:{line}: {d} includes "{inc}": only the catalogue, the job queue '
                                f'and lib/sql speak SQL; use the catalogue store (db::IsNotFound for a '
                                f'missing row)')
            target = lib[q]
            used[d][0 if is_lib else 1].add(target)
            if target in deps or (not is_lib and target in test_deps):
                continue
            where = 'DEPS' if is_lib else 'DEPS or TEST_DEPS'
            problems.append(f'{shown}:{line}: includes "{inc}", but src/{d}/CMakeLists.txt '
                            f'does not name {target} in its {where}')

    # A test that includes another package's test-only header (a fixture)
    # links what that header includes, so those count as used by its tests.
    def reached_through_fixtures(f, seen):
        for _, inc in includes[f]:
            r = resolve(f, inc)
            if r and r not in library and r not in seen:
                seen.add(r)
                reached_through_fixtures(r, seen)
        return seen

    for f, d in files.items():
        if f not in library:
            for r in reached_through_fixtures(f, set()):
                used[d][1].add(lib[files[r]])
                for _, inc in includes[r]:
                    if (q := owner(inc)) and q != d:
                        used[d][1].add(lib[q])

    for d in dirs:
        deps, test_deps = listed[d]
        lib_used, test_used = used[d]
        for t in sorted(deps - lib_used):
            if t in by_lib:
                problems.append(f'src/{d}/CMakeLists.txt: names {t} in DEPS, but no library file '
                                f'of {d} includes it')
        for t in sorted(test_deps - lib_used - test_used):
            if t in by_lib:
                problems.append(f'src/{d}/CMakeLists.txt: names {t} in TEST_DEPS, but no file '
                                f'of {d} includes it')
        for t in sorted(deps | test_deps):
            if t.startswith('tavmo_') and t not in by_lib:
                problems.append(f'src/{d}/CMakeLists.txt: names {t}, which is no package')

    for (q, d), number in sorted(leaf_debts.items(), key=lambda kv: kv[1]):
        if (q, d) not in leaf_seen:
            problems.append(f'src/layer_debts.txt:{number}: {d} no longer includes {q}; take it off the list')

    problems += check_tests_dir(tree)

    readme = os.path.join(src, 'README.md')
    mapped = set(re.findall(r'`([a-z0-9_/]+)/?`', open(readme, encoding='utf-8').read())) \
        if os.path.exists(readme) else set()
    for d in dirs:
        if d not in mapped:
            problems.append(f'src/README.md: the map has no line for `{d}`')
    return problems, len(dirs)


def check_tests_dir(tree):
    """The server-level suites of tests/ include lib/sql only when listed
    in SQL_TESTS."""
    top = os.path.join(tree, 'tests')
    problems = []
    if not os.path.isdir(top):
        return problems
    for here, subdirs, files in os.walk(top):
        subdirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            f = os.path.join(here, name)
            shown = os.path.relpath(f, tree)
            text = open(f, encoding='utf-8', errors='replace').read()
            sql = [(text.count('\n', 0, m.start()) + 1, m.group(1)) for m in INCLUDE.finditer(text)
                   if m.group(1).startswith(SQL_PACKAGE + '/')]
            if shown in SQL_TESTS:
                if not sql:
                    problems.append(f'{shown}: listed in SQL_TESTS of scripts/check_layers.py, but it '
                                    f'includes no lib/sql header; take it off the list')
                continue
            for line, inc in sql:
                problems.append(f'{shown}:{line}: includes "{inc}", but only the SQL peers in SQL_TESTS '
                                f'(scripts/check_layers.py) may; reach the catalogue through the server')
    return problems


def main():
    tree = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems, count = check(os.path.abspath(tree))
    if problems:
        print('layer check: the package graph has drifted:')
        for p in problems:
            print('  ' + p)
        return 1
    print(f'layer check: {count} packages include only their own and lower areas, '
          'as their CMake lists say')
    return 0


if __name__ == '__main__':
    sys.exit(main())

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


def main():
    failed = 0
    for name, args, want_code, want_text in CASES:
        with tempfile.TemporaryDirectory() as root:
            small_tree(root, **args)
            code, out = run(root)
        ok = code == want_code and want_text in out
        failed += not ok
        print(('ok   ' if ok else 'FAIL ') + name + ('' if ok else f': exit {code}\n{out}'))
    for name, case, want in [
        ('upward include in a small tree', upward_in_small_tree,
         'kit/names (area kit) includes "catalogue/db/db.h" of the higher area catalogue'),
        ('upward include in the real tree', upward_in_real_tree,
         'kit/pathkey (area kit) includes "httpapi/handlers/fm/manager.h" of the higher area httpapi'),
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

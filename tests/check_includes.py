#!/usr/bin/env python3
"""Checks every #include "..." of src/, devgateway/ and tests/ against src/layers.txt.

A file belongs to the library of its folder (src/NAME, devgateway, tests/support as "support",
the end-to-end tests in tests/ as "tests"). It may include its own folder's headers, by bare
name or as "NAME/x.h", and the headers of the libraries its line in the table lists; test
files (*_test.cc) may also include the test-support library. Anything else is reported as
FILE:LINE with the rule it breaks, and the check fails.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_layers(path):
    layers = {}
    for line in path.read_text().splitlines():
        line = line.split('#', 1)[0].strip()
        if not line:
            continue
        name, _, deps = line.partition(':')
        layers[name.strip()] = set(deps.split())
    return layers


def library_of(root, path):
    rel = path.relative_to(root).parts
    if rel[0] == 'src':
        return rel[1] if len(rel) > 2 else None
    if rel[0] == 'devgateway':
        return 'devgateway'
    if rel[0] == 'tests':
        return 'support' if len(rel) > 2 and rel[1] == 'support' else 'tests'
    return None


def folder_of(root, library):
    if library == 'devgateway':
        return root / 'devgateway'
    if library == 'support':
        return root / 'tests' / 'support'
    if library == 'tests':
        return root / 'tests'
    return root / 'src' / library


def check(root):
    layers = read_layers(root / 'src' / 'layers.txt')
    problems = []
    files = [p for d in ('src', 'devgateway', 'tests') for p in sorted((root / d).rglob('*'))
             if p.suffix in ('.h', '.cc') and p.is_file()]
    for path in files:
        library = library_of(root, path)
        name = path.relative_to(root)
        if library is None:
            continue
        if library not in layers:
            problems.append(f'{name}:1: src/layers.txt has no line for "{library}"')
            continue
        allowed = layers[library] | {library}
        if path.name.endswith('_test.cc'):
            allowed.add('support')
        for number, line in enumerate(path.read_text(errors='replace').splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            first, sep, _ = target.partition('/')
            if not sep:
                if not (path.parent / target).is_file():
                    problems.append(f'{name}:{number}: "{target}" is not a header of this folder; '
                                    f'name another library\'s header with its folder')
                continue
            if first not in layers and first != 'support':
                problems.append(f'{name}:{number}: "{target}" names no library of src/layers.txt')
            elif first not in allowed:
                allowed_text = ' '.join(sorted(layers[library])) or 'nothing else'
                problems.append(f'{name}:{number}: {library} may not include "{target}" '
                                f'({library} may use: {allowed_text})')
            elif not (folder_of(root, first) / target.partition('/')[2]).is_file():
                problems.append(f'{name}:{number}: "{target}" does not exist')
    return files, problems


def self_test():
    """The check itself: a tiny tree with one upward, one sideways and one good include, and the
    test-support library used by a test (allowed) and by the code (refused)."""
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for folder in ('src/platform', 'src/store', 'src/http', 'src/main', 'devgateway', 'tests',
                       'tests/support'):
            (root / folder).mkdir(parents=True)
        (root / 'src/layers.txt').write_text(
            'platform:\nstore: platform\nhttp: platform\nmain: store http platform\n'
            'devgateway: platform\ntests: main\nsupport: platform store\n')
        (root / 'tests/support/tree.h').write_text('#include "store/ok.h"\n')
        (root / 'src/store/ok.h').write_text('#pragma once\n')
        (root / 'src/store/ok_test.cc').write_text('#include "support/tree.h"\n')
        (root / 'devgateway/shortcut.cc').write_text('#include "support/tree.h"\n')
        (root / 'src/platform/a.h').write_text('#pragma once\n')
        (root / 'src/http/client.h').write_text('#include "platform/a.h"\n')
        (root / 'src/main/cli.h').write_text('#include "http/client.h"\n')
        (root / 'src/store/ok.cc').write_text('#include "platform/a.h"\n')
        (root / 'src/store/bad.cc').write_text('// note\n#include "platform/a.h"\n'
                                               '#include "http/client.h"\n')
        (root / 'src/platform/up.cc').write_text('#include "main/cli.h"\n')
        _, problems = check(root)
        expected = ['devgateway/shortcut.cc:1: devgateway may not include "support/tree.h"',
                    'src/platform/up.cc:1: platform may not include "main/cli.h"',
                    'src/store/bad.cc:3: store may not include "http/client.h"']
        found = [p.split(' (')[0] for p in problems]
        if sorted(found) != sorted(expected):
            print('self-test: expected', expected, 'got', problems)
            return 1
    return 0


def main():
    if sys.argv[1:] == ['--self-test']:
        return self_test()
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else '.').resolve()
    files, problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f'{len(problems)} include(s) break the layering of src/layers.txt')
        return 1
    print(f'{len(files)} files follow src/layers.txt')
    return 0


if __name__ == '__main__':
    sys.exit(main())

# Helpers shared by the set-up scripts: Debian packages, a Python 3.13
# virtual environment in .venv, and its tools. Every step is idempotent.

# Installs the named Debian packages that are not installed yet.
ensure_apt() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "installing Debian packages: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Prints the path of a Python 3.13 interpreter: python3.13 where it runs,
# else one of pyenv's 3.13 builds.
find_python313() {
    local candidates=(python3.13)
    if command -v pyenv >/dev/null 2>&1; then
        local root
        root=$(pyenv root)
        for candidate in "$root"/versions/3.13*/bin/python3.13; do
            [ -x "$candidate" ] && candidates+=("$candidate")
        done
    fi
    for candidate in "${candidates[@]}"; do
        if "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
            command -v "$candidate"
            return 0
        fi
    done
    echo "error: no Python 3.13 found (tried python3.13 and \$(pyenv root)/versions/3.13*)" >&2
    return 1
}

# Creates .venv with Python 3.13 (once) and installs the given PyPI packages.
ensure_venv() {
    local venv="$PWD/.venv"
    if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
        local python
        python=$(find_python313)
        rm -rf "$venv"
        "$python" -m venv "$venv"
    fi
    "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
    "$venv/bin/python" -m pip install -q "$@"
}

# Prints what the package's `test` extra names, one a line: what the Python
# tests import, kept in pyproject.toml alone so that `pip install .[test]`
# and the scripts install the same.
test_requirements() {
    "$(find_python313)" -c 'import tomllib
with open("pyproject.toml", "rb") as file:
    print(*tomllib.load(file)["project"]["optional-dependencies"]["test"], sep="\n")'
}

build_jobs() {
    nproc 2>/dev/null || echo 2
}

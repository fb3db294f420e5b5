#!/usr/bin/env bash
# scripts/check-seams on a small tree: each raw disk call is one line naming its file and line;
# calls of our own named alike, strings and comments are not calls; src/platform/ and the files
# the allow-list names are passed over. Then this checkout itself, which must pass.
set -euo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-seams"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/platform" "$tree/src/store" "$tree/scripts"
cat > "$tree/src/platform/files.cpp" <<'CPP'
int fd = ::open(path, O_RDONLY);
CPP
cat > "$tree/src/store/raw.cpp" <<'CPP'
auto db = Database::open(file);  // ours: not a system call
auto port = co_await ClientPort::open(x);
const char* said = "fs::remove(x) and ::unlink( in a string";
// fs::remove_all(folder) in a comment
/* std::ifstream in(path);
   ::open( */
fs::remove(p, ec);
if (std::filesystem::exists(p)) ::unlink(p.c_str());
for (auto& e : fs::directory_iterator(folder)) {}
std::ofstream out(path);
std::FILE* f = std::fopen(path, "rb");
fs::path p = fs::absolute(x); fs::copy_options o; fs::file_status s;
CPP
cat > "$tree/src/store/allowed.cpp" <<'CPP'
fs::remove(p, ec);
CPP
cat > "$tree/scripts/seams-allowed" <<'TXT'
# heading
src/store/allowed.cpp: a reason
src/store/gone.cpp: a file that makes no such call any more
TXT
want='src/store/raw.cpp:7: std::filesystem'"'"'s remove goes around the file-system seam: use platform/files.h
src/store/raw.cpp:8: std::filesystem'"'"'s exists goes around the file-system seam: use platform/files.h
src/store/raw.cpp:8: ::unlink() goes around the file-system seam: use platform/files.h
src/store/raw.cpp:9: std::filesystem'"'"'s directory_iterator goes around the file-system seam: use platform/files.h
src/store/raw.cpp:10: a file stream goes around the file-system seam: use platform/files.h
src/store/raw.cpp:11: fopen() goes around the file-system seam: use platform/files.h
note: scripts/seams-allowed lists src/store/gone.cpp, which makes no raw disk call now: remove its line'
set +e
got=$("$check" "$tree" 2>/dev/null)
rc=$?
set -e
if [ "$rc" -ne 1 ] || [ "$got" != "$want" ]; then
  echo "check-seams answered $rc with:"; echo "$got"; echo "wanted 1 with:"; echo "$want"
  exit 1
fi
# A line of the allow-list without its reason is refused.
echo "src/store/raw.cpp" > "$tree/scripts/seams-allowed"
if "$check" "$tree" >/dev/null 2>&1; then echo "an allow-list line without a reason was taken"; exit 1; fi
# This checkout has no raw disk call outside what its allow-list names.
"$check"
echo "check-seams: as wanted"

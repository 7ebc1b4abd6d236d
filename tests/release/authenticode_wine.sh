#!/usr/bin/env bash
# Authenticode as the release pipeline applies it: the README's block signs
# the updater, the client and the DLL with osslsigncode and a throw-away
# code-signing certificate; each signature is verified against its CA and
# refused against another CA, unsigned or altered. The signed updater still runs under Wine
# in a clean prefix, and still carries the key publish checks against; a
# build packed with it differs from the unsigned build's package only in the
# updater's bytes and its line in the install marker.
#
# usage: authenticode_wine.sh README PUBLISH PUBLIC_KEY WORK_DIR UPDATER_EXE CLIENT_EXE CLIENT_DLL
set -euo pipefail
readme=$1 publish=$2 pubkey=$3 work=$4
shift 4
updater=$1
. "$(dirname "$0")/../support/fresh_work_wine.sh"
mkdir -p "$work/signed"
cd "$work"

make_ca() {  # NAME: a self-signed CA and a code-signing certificate it issued
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1-ca.key" -out "$1-ca.pem" -days 2 \
    -subj "/CN=Throw-away $1 CA" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$1-signer.key" -out "$1-signer.csr" \
    -subj "/CN=Throw-away $1 signer" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
    > "$1-signer.ext"
  openssl x509 -req -in "$1-signer.csr" -CA "$1-ca.pem" -CAkey "$1-ca.key" -CAcreateserial \
    -days 1 -extfile "$1-signer.ext" -out "$1-signer.pem" 2>/dev/null
}
make_ca studio
make_ca other

verify() {  # FILE CA: osslsigncode's exit code
  local code=0
  osslsigncode verify -CAfile "$2" -in "$1" > "$work/$(basename "$1").$2.log" 2>&1 || code=$?
  echo "$code"
}
# The README's signing block as written, on a copy of the build; only the
# time stamp options are dropped, as no time stamp service is reachable here.
mkdir -p build shim
for artefact in "$@"; do cp "$artefact" build/; done
cp studio-signer.pem studio-codesign.pem
cp studio-signer.key studio-codesign.key
cp studio-ca.pem studio-codesign-ca.pem
cp studio-ca.pem timestamp-ca.pem
real=$(command -v osslsigncode)
cat > shim/osslsigncode <<SHIM
#!/usr/bin/env bash
args=()
while [ \$# -gt 0 ]; do
  case "\$1" in -ts|-TSA-CAfile) shift 2 ;; *) args+=("\$1"); shift ;; esac
done
exec "$real" "\${args[@]}"
SHIM
chmod +x shim/osslsigncode
block=$(python3 - "$readme" <<'PY'
import sys
text = open(sys.argv[1]).read()
mark = "<!-- tested: authenticode -->\n```sh\n"
start = text.index(mark) + len(mark)
print(text[start:text.index("```\n", start)])
PY
)
PATH=$work/shim:$PATH TIMESTAMP_URL=http://127.0.0.1:9/ bash -euc "$block" > readme-block.log 2>&1 ||
  fail "the README's signing block: $(cat readme-block.log)"
for artefact in "$@"; do
  name=$(basename "$artefact")
  signed=signed/$name
  cp "build/$name" "$signed"
  [ "$(verify "$signed" studio-ca.pem)" = 0 ] || fail "$name: signed, yet not verified: $(cat "$name.studio-ca.pem.log")"
  [ "$(verify "$signed" other-ca.pem)" != 0 ] || fail "$name: verified against a CA that did not issue its signer"
  [ "$(verify "$artefact" studio-ca.pem)" != 0 ] || fail "$name: the unsigned file verified"
  # One byte of the signed code changed: the digest no longer matches.
  cp "$signed" altered.bin
  size=$(stat -c %s altered.bin)
  printf '\x5a' | dd of=altered.bin bs=1 seek=$((size / 3)) conv=notrunc status=none
  cmp -s "$signed" altered.bin && printf '\xa5' | dd of=altered.bin bs=1 seek=$((size / 3)) conv=notrunc status=none
  [ "$(verify altered.bin studio-ca.pem)" != 0 ] || fail "$name: an altered signed file verified"
done

# The signed updater in a clean Wine prefix: a recovery of an empty folder.
export WINEPREFIX=$work/prefix WINEDEBUG=-all
mkdir -p game
code=0
wine "signed/$(basename "$updater")" --recover "Z:$work/game" > wine.log 2>&1 || code=$?
[ "$code" = 0 ] || fail "the signed updater under Wine: exit code $code: $(cat wine.log)"
"$publish" key-info "$pubkey" "signed/$(basename "$updater")" > /dev/null ||
  fail "key-info does not find the key in the signed updater"

# The same build packed with the unsigned and with the signed updater.
for kind in unsigned signed; do
  mkdir -p "build-$kind/data"
  cp "$updater" "build-$kind/brackmoss-updater.exe"
  echo "game" > "build-$kind/Game.exe"
  echo "level one" > "build-$kind/data/level1.dat"
done
cp "signed/$(basename "$updater")" build-signed/brackmoss-updater.exe
for kind in unsigned signed; do
  "$publish" pack "build-$kind" -o "$kind.zip" --exe Game.exe --quiet
done
python3 - unsigned.zip signed.zip "build-signed/brackmoss-updater.exe" <<'PY' || fail "packing the signed updater changed more than it"
import sys, zipfile
a, b = (zipfile.ZipFile(p) for p in sys.argv[1:3])
names = [i.filename for i in a.infolist()]
if names != [i.filename for i in b.infolist()]:
    sys.exit(f"entries differ: {names} / {[i.filename for i in b.infolist()]}")
updater = "Brackmoss/brackmoss-updater.exe"
marker = "Brackmoss/.brackmoss-install"
if updater not in names or marker not in names:
    sys.exit(f"no {updater} or {marker} in {names}")
if b.read(updater) != open(sys.argv[3], "rb").read():
    sys.exit("the package's updater is not the signed file")
if a.read(updater) == b.read(updater):
    sys.exit("the updater is the same in both packages")
for name in names:
    if name in (updater, marker):
        continue
    if a.read(name) != b.read(name):
        sys.exit(f"{name} differs")
lines_a = a.read(marker).decode().splitlines()
lines_b = b.read(marker).decode().splitlines()
changed = [(x, y) for x, y in zip(lines_a, lines_b) if x != y]
if len(lines_a) != len(lines_b) or len(changed) != 1 or not changed[0][1].endswith("\tbrackmoss-updater.exe"):
    sys.exit(f"the markers differ in more than the updater's line: {changed}")
PY
echo "$# artefacts signed and verified; the signed updater runs and packs alone"

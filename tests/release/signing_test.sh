#!/bin/bash
# Signing round-trips with a throwaway certificate authority: without a
# certificate nothing is signed and packing says so; the kit packed with a
# certificate and a time-stamp server (one of our own, on the loopback
# address) has every PE file signed, each signature and its time stamp
# verified by osslsigncode, each signed file is the unsigned release's file
# with its signature attached, byte for byte, and the symbols ZIP is the
# unsigned release's. A certificate in a
# password-protected PKCS#12 file signs too, and a changed byte breaks the
# signature.
#   signing_test.sh BUILD_DIR PACKAGES
set -euo pipefail
build=$(cd "$1" && pwd)
packages=$(cd "$2" && pwd)
source=$(cd "$(dirname "$0")/../.." && pwd)
package="python3 $source/tools/release/package.py"
tmp=$(mktemp -d)
tsa=
cleanup() {
    [ -z "$tsa" ] || kill "$tsa" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}
cd "$tmp"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY

# The throwaway authority, a code-signing certificate it issued, and a
# time-stamping one.
ssl() { openssl "$@" >/dev/null 2>&1 || fail "openssl $1"; }
ssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=OrvWovApi throwaway CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
issue() {
    ssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=OrvWovApi throwaway $1"
    printf '%s\n' "$2" >"$1.ext"
    ssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 -extfile "$1.ext"
}
issue signer $'keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning'
issue tsa $'keyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping'
echo "not a secret" >password
ssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -out signer.p12 -passout file:password

# The time-stamp server: openssl ts answers each request; the server prints
# its port once it listens.
printf '01\n' >tsaserial
cat >tsa.cnf <<EOF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = $tmp/tsaserial
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha1
accuracy = secs:1
ess_cert_id_alg = sha256
EOF
mkfifo tsa.port
python3 -u - "$tmp" >tsa.port 2>tsa.log <<'PY' &
import http.server, subprocess, sys
tmp = sys.argv[1]
class Stamp(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        with open(tmp + '/request.tsq', 'wb') as f:
            f.write(self.rfile.read(int(self.headers['Content-Length'])))
        subprocess.run(['openssl', 'ts', '-reply', '-config', tmp + '/tsa.cnf', '-queryfile', tmp + '/request.tsq',
                        '-inkey', tmp + '/tsa.key', '-signer', tmp + '/tsa.pem', '-chain', tmp + '/ca.pem',
                        '-out', tmp + '/reply.tsr'], check=True, capture_output=True)
        reply = open(tmp + '/reply.tsr', 'rb').read()
        self.send_response(200)
        self.send_header('Content-Type', 'application/timestamp-reply')
        self.send_header('Content-Length', str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Stamp)
print(server.server_address[1])
server.serve_forever()
PY
tsa=$!
exec 8<tsa.port
read -r -t 30 port <&8 || { cat tsa.log; fail "the time-stamp server did not start"; }
exec 8<&-

kits=("$packages"/OrvWovApi-*-win64.zip)
[ ${#kits[@]} -eq 1 ] && [ -f "${kits[0]}" ] || fail "no single kit ZIP in $packages"
name=$(basename "${kits[0]}" .zip)
mkdir unsigned
(cd unsigned && unzip -q "${kits[0]}")
pe_files() { find "$1" -type f -print0 | sort -z | while IFS= read -r -d '' f; do
    [ "$(head -c 2 "$f")" = MZ ] && printf '%s\n' "${f#"$1"/}"; done; }
mapfile -t images < <(pe_files "unsigned/$name")
[ ${#images[@]} -ge 5 ] || fail "only ${#images[@]} PE files in the kit"

# No certificate: said, and nothing changes.
cp -a unsigned untouched
said=$($package sign "untouched/$name") || fail "sign without a certificate exited with $?"
echo "$said" | grep -q "no signing certificate given.*nothing is signed" || fail "sign said: $said"
diff -r unsigned untouched >/dev/null || fail "sign without a certificate changed files"
if $package sign "untouched/$name" --timestamp "http://127.0.0.1:$port/" 2>err; then
    fail "a time-stamp server without a certificate was taken"
fi
grep -q "need a certificate" err || fail "a time-stamp server without a certificate: $(cat err)"

# The kit packed and signed, with a time stamp from our server.
$package kit "$build" signed --sign-cert signer.pem --sign-key signer.key --timestamp "http://127.0.0.1:$port/" \
    >pack.log 2>&1 || { cat pack.log; fail "packing the signed kit"; }
[ "$(grep -c '^package: signed ' pack.log)" -eq ${#images[@]} ] || { cat pack.log; fail "not every PE file signed"; }
mkdir signed-kit
(cd signed-kit && unzip -q "../signed/$name.zip")
for rel in "${images[@]}"; do
    f=signed-kit/$name/$rel
    out=$(osslsigncode verify -CAfile ca.pem -TSA-CAfile ca.pem -in "$f" 2>&1) ||
        { echo "$out"; fail "$rel: the signature does not verify"; }
    grep -q "Subject: /CN=OrvWovApi throwaway signer" <<<"$out" || { echo "$out"; fail "$rel: another signer"; }
    grep -q "Signature verification: ok" <<<"$out" || { echo "$out"; fail "$rel: not verified"; }
    grep -Eq "Timestamp Server Signature verification: ok|Timestamp verified" <<<"$out" ||
        { echo "$out"; fail "$rel: no verified time stamp"; }
    # The signed file is the unsigned release's file and its signature.
    rm -f sig.der
    osslsigncode extract-signature -in "$f" -out sig.der >/dev/null 2>&1 || fail "$rel: extract-signature"
    rm -f attached
    osslsigncode attach-signature -sigin sig.der -in "unsigned/$name/$rel" -out attached -CAfile ca.pem \
        -TSA-CAfile ca.pem >/dev/null 2>&1 || fail "$rel: its signature does not attach to the unsigned file"
    cmp -s attached "$f" || fail "$rel: the signed file is not the unsigned one with its signature"
    echo "$rel: signed, time-stamped, verified; the unsigned file plus its signature"
done
$package check "signed/$name.zip" "signed/$name-symbols.zip" --build "$build" ||
    fail "the signed kit is no longer the kit it was"
cmp -s "signed/$name-symbols.zip" "$packages/$name-symbols.zip" ||
    fail "the signed release's symbols ZIP is not the unsigned one's"

# A changed byte breaks the signature.
victim=signed-kit/$name/${images[0]}
printf 'X' | dd of="$victim" bs=1 seek=1024 conv=notrunc status=none
if osslsigncode verify -CAfile ca.pem -TSA-CAfile ca.pem -in "$victim" >/dev/null 2>&1; then
    fail "a changed ${images[0]} still verifies"
fi

# A password-protected PKCS#12 file.
mkdir p12
cp "unsigned/$name/${images[0]}" p12/
$package sign p12 --sign-pkcs12 signer.p12 --sign-password-file password >/dev/null || fail "signing with signer.p12"
osslsigncode verify -CAfile ca.pem -in "p12/$(basename "${images[0]}")" >/dev/null 2>&1 ||
    fail "the PKCS#12 signature does not verify"
echo "signing round-trips: ${#images[@]} binaries"

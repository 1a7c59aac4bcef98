# A throw-away CA and a server certificate from it, for the demo and the HTTPS benchmarks
# (sourced).
# shellcheck shell=bash

# make_throwaway_certificate DIR HOST DAYS: DIR/ca.pem (the CA to trust), DIR/server.pem and
# DIR/server.key (P-256, for the DNS name HOST), valid for DAYS days; all readable by all.
make_throwaway_certificate() {
    local dir="$1" host="$2" days="$3"
    mkdir -p "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days "$days" \
        -subj "/CN=Duskmere throw-away CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$host" \
        -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
    printf 'subjectAltName=DNS:%s\n' "$host" >"$dir/san.ext"
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
        -CAcreateserial -days "$days" -extfile "$dir/san.ext" -out "$dir/server.pem" 2>/dev/null
    chmod -R a+rX "$dir"
}

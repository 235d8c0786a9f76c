# shellcheck shell=bash
# Shared by the throw-away test servers (scripts/pg-scratch, scripts/mq-scratch); sourced.

# A port nobody listens on; a server's start fails (and is retried) should another take it
# first.
free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 30000))
        if [ -z "$(ss -Hltn "sport = :$port")" ]; then
            echo "$port"
            return
        fi
    done
}

# make_certificates DIR KEY CERT CA_NAME [rsa]: a CA (DIR/ca.crt), a server key and certificate
# from it for "localhost" only (KEY, CERT), and another CA that signed nothing (DIR/other-ca.crt).
# With "rsa", RSA keys in place of EC ones, and each CA also as PKCS#12 (DIR/ca.p12,
# DIR/other-ca.p12): the form Windows' SChannel takes a CA file in, with its key and unencrypted,
# as Wine's import (which takes no EC key) reads it.
make_certificates() {
    local dir=$1 server_key=$2 server_crt=$3 ca_name=$4 kind=${5:-ec}
    local key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    [ "$kind" != rsa ] || key=(-newkey rsa:2048 -nodes)
    openssl req -x509 "${key[@]}" -keyout "$dir/ca.key" -out "$dir/ca.crt" -days 7 \
        -subj "/CN=$ca_name" 2>/dev/null
    openssl req -x509 "${key[@]}" -keyout "$dir/other-ca.key" -out "$dir/other-ca.crt" -days 7 \
        -subj "/CN=corvel other CA" 2>/dev/null
    openssl req -new "${key[@]}" -keyout "$server_key" -out "$dir/server.csr" -subj "/CN=localhost" 2>/dev/null
    printf 'subjectAltName = DNS:localhost\n' >"$dir/server.ext"
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -set_serial 1 -days 7 \
        -extfile "$dir/server.ext" -out "$server_crt" 2>/dev/null
    local ca
    if [ "$kind" = rsa ]; then
        for ca in ca other-ca; do
            openssl pkcs12 -export -in "$dir/$ca.crt" -inkey "$dir/$ca.key" -out "$dir/$ca.p12" \
                -keypbe NONE -certpbe NONE -nomac -passout pass: 2>/dev/null
            chmod 644 "$dir/$ca.p12"
        done
    fi
    rm -f "$dir/ca.key" "$dir/other-ca.key" "$dir/server.csr" "$dir/server.ext"
    chmod 600 "$server_key"
    chmod 644 "$dir/ca.crt" "$dir/other-ca.crt"
}

# Build settings: the values compiled into the shell. Override any with -D<NAME>=<value>.
set(QEL_VERSION "1.5.12" CACHE STRING "Application version (SemVer 2.0.0, no leading v)")
set(QEL_IDENTIFIER "ai.qel.desktop" CACHE STRING "Reverse-domain application identifier")
set(QEL_MAKER "QEL Labs" CACHE STRING "The maker's name")
set(QEL_DESCRIPTION "QEL AI: rig and animate 3D models on your own computer" CACHE STRING
    "One-line product description")
set(QEL_SITE "https://qel.ai" CACHE STRING "The maker's web site origin")
set(QEL_SUPPORT_EMAIL "support@qel.ai" CACHE STRING "Support e-mail address")
set(QEL_UPDATE_ENDPOINT
    "${QEL_SITE}/api/desktop/update?target={{target}}&arch={{arch}}&current={{current_version}}"
    CACHE STRING "Update service URL")
set(QEL_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkUzNDhBQ0JEODAyOUZCNwpSV1MzbndMWXk0bzAvdFc2ZVFXSXZ0VmlodW5hZkRoSFovbTZWRDRYdjNyalg2UWtQRlQwY2VpMAo="
    CACHE STRING "Base64 of the minisign public-key file (152 characters)")
set(QEL_UPDATE_CA_FILE "" CACHE FILEPATH "Extra trusted CA certificates for the update service")

# Build-time settings of the product. Test and demo builds point every
# network endpoint at loopback through their presets.
set(QM_VERSION "0.8.9" CACHE STRING "Version text shown by the window and compared by the update check")
set(QM_CLOUD_WS_URL "wss://cloud.quillmark.app/worker/connect" CACHE STRING "Default cloud WebSocket endpoint")
set(QM_CLOUD_HTTP_URL "https://cloud.quillmark.app" CACHE STRING "Default cloud HTTP base URL (no trailing slash)")
set(QM_RELEASE_PUBLIC_KEY "" CACHE STRING "Ed25519 release-signing public key, 44 characters of base64")
set(QM_IPV4_ECHO_URL "https://api.ipify.org" CACHE STRING "Public IPv4 address echo service")
set(QM_IPV6_ECHO_URL "https://api6.ipify.org" CACHE STRING "Public IPv6 address echo service")
set(QM_IPV4_PROBE_TARGET "8.8.8.8:80" CACHE STRING "UDP target whose route gives the local IPv4 address")
set(QM_IPV6_PROBE_TARGET "[2001:4860:4860::8888]:80" CACHE STRING "UDP target whose route gives the local IPv6 address")
set(QM_SHOP_ADMIN_HOST "admin.shopify.com" CACHE STRING "Host of the store link opened for pairing")

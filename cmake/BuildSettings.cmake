# Values that belong to the publisher. They are compiled in; nothing reads them at run time.
set(PELORA_IDENTIFIER "app.pelora.desktop" CACHE STRING "Application identifier (reverse domain, ends in .desktop)")
set(PELORA_PRODUCT_SITE_HOST "pelora.app" CACHE STRING "Host name of the product's web site")
set(PELORA_FONT_STYLE_HOST "fonts.pelora-cdn.net" CACHE STRING "Host of the web-font stylesheets")
set(PELORA_FONT_FILE_HOST "fonts.pelora-static.net" CACHE STRING "Host of the web-font files")
set(PELORA_UPDATER_PUBLIC_KEY "" CACHE STRING "Update verification key: base64 of a minisign public-key file (empty: no key)")
set(PELORA_DEV_URL "http://127.0.0.1:1420" CACHE STRING "Development server URL (loopback)")
set(PELORA_FRONTEND_DIST "${CMAKE_SOURCE_DIR}/front/dist" CACHE PATH "Folder of the finished web client that gets embedded")
# Tests point the updater at a loopback http server; release builds never allow plain http.
option(PELORA_UPDATER_ALLOW_LOOPBACK_HTTP "Let the updater use http:// endpoints on the loopback interface" OFF)

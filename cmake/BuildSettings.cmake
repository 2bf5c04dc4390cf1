# Values that belong to the publisher. They are compiled in; nothing reads them at run time.
set(PELORA_IDENTIFIER "app.pelora.desktop" CACHE STRING "Application identifier (reverse domain, ends in .desktop)")
set(PELORA_PRODUCT_SITE_HOST "pelora.app" CACHE STRING "Host name of the product's web site")
set(PELORA_FONT_STYLE_HOST "fonts.pelora-cdn.net" CACHE STRING "Host of the web-font stylesheets")
set(PELORA_FONT_FILE_HOST "fonts.pelora-static.net" CACHE STRING "Host of the web-font files")
set(PELORA_UPDATER_PUBLIC_KEY "" CACHE STRING "Update verification key: base64 of a minisign public-key file (empty: no key)")
set(PELORA_DEV_URL "http://127.0.0.1:1420" CACHE STRING "Development server URL (loopback)")
set(PELORA_FRONTEND_DIST "${CMAKE_SOURCE_DIR}/front/dist" CACHE PATH "Folder of the finished web client that gets embedded")
# A server that sends a byte now and then must not hold the update window for ever: the release
# document has a deadline for its whole request, and the download must keep up a minimum rate,
# averaged over a window of seconds, or the attempt fails and is retried.
set(PELORA_UPDATER_CHECK_DEADLINE_SECS "60" CACHE STRING "Seconds the whole release-document request may take")
set(PELORA_UPDATER_MIN_DOWNLOAD_BYTES_PER_SEC "1024" CACHE STRING "Slowest average download rate accepted, in bytes per second")
set(PELORA_UPDATER_MIN_DOWNLOAD_RATE_WINDOW_SECS "60" CACHE STRING "Seconds over which the download rate is averaged")
foreach(setting PELORA_UPDATER_CHECK_DEADLINE_SECS PELORA_UPDATER_MIN_DOWNLOAD_BYTES_PER_SEC
        PELORA_UPDATER_MIN_DOWNLOAD_RATE_WINDOW_SECS)
  if(NOT "${${setting}}" MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "${setting} must be a positive whole number, not '${${setting}}'")
  endif()
endforeach()

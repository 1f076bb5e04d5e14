# Writes README.TXT into the archive: the front page (qovi_front_page) as a
# sysop reads it from the zip, without the parts between
# "<!-- source only -->" and "<!-- end source only -->" (the commands of a
# source tree, the picture, the build from source), which name files the
# zip does not hold.
file(READ "${qovi_front_page}" page)
string(REGEX REPLACE "<!-- source only -->[^<]*<!-- end source only -->\n\n?" "" page "${page}")
if(page MATCHES "<!--")
  message(FATAL_ERROR "${qovi_front_page}: a source-only part is not closed, or holds a '<'")
endif()
file(WRITE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/README.TXT" "${page}")

# The project version (project(VERSION) in the top CMakeLists.txt) is the one
# place a release is numbered. The software-centre entry lists the releases
# with their dates and notes, newest first; its newest must be this version,
# so that a version bump without its release entry fails here, not in a
# software centre. The Debian changelog is written from the same list.
#
# Sets JIYU_RELEASES to the versions, newest first, and for each version V:
# JIYU_RELEASE_DATE_V (YYYY-MM-DD) and JIYU_RELEASE_NOTES_V (a list of lines).
set(JIYU_METAINFO "${CMAKE_SOURCE_DIR}/data/org.example.jiyu.metainfo.xml")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${JIYU_METAINFO}")
file(READ "${JIYU_METAINFO}" metainfo)
string(REGEX MATCH "<releases>.*</releases>" releases_xml "${metainfo}")
# One list entry per release; the notes never hold a semicolon that matters here.
string(REPLACE ";" "," releases_xml "${releases_xml}")
string(REPLACE "</release>" ";" release_blocks "${releases_xml}")
set(JIYU_RELEASES "")
foreach(block IN LISTS release_blocks)
  if(NOT block MATCHES "<release version=\"([^\"]+)\" date=\"([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\"")
    continue()
  endif()
  set(version "${CMAKE_MATCH_1}")
  list(APPEND JIYU_RELEASES "${version}")
  set(JIYU_RELEASE_DATE_${version} "${CMAKE_MATCH_2}")
  # The English notes: <p> and <li> without xml:lang.
  string(REGEX MATCHALL "<(p|li)>[^<]*</(p|li)>" notes "${block}")
  set(lines "")
  foreach(note IN LISTS notes)
    string(REGEX REPLACE "</?(p|li)>" "" note "${note}")
    string(REGEX REPLACE "[ \t\r\n]+" " " note "${note}")
    string(STRIP "${note}" note)
    list(APPEND lines "${note}")
  endforeach()
  set(JIYU_RELEASE_NOTES_${version} "${lines}")
endforeach()

list(LENGTH JIYU_RELEASES release_count)
if(release_count EQUAL 0)
  message(FATAL_ERROR "${JIYU_METAINFO} lists no <release version=\"...\" date=\"YYYY-MM-DD\">")
endif()
list(GET JIYU_RELEASES 0 newest)
if(NOT newest STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "The project version is ${PROJECT_VERSION}, but the newest release in "
                      "${JIYU_METAINFO} is ${newest}: add a <release version=\"${PROJECT_VERSION}\" "
                      "date=\"YYYY-MM-DD\"> with its notes at the top of <releases>.")
endif()
if(JIYU_RELEASE_NOTES_${PROJECT_VERSION} STREQUAL "")
  message(FATAL_ERROR "The release ${PROJECT_VERSION} in ${JIYU_METAINFO} has no English notes (<p> or <li>)")
endif()

# The Debian package, built by scripts/package.sh with CPack's DEB generator
# over the same install rules as `cmake --install`. Only configured with
# -DJIYU_DEB_PACKAGE=ON: it adds what a Debian package carries besides the
# program (the copyright file and the changelog) under /usr/share/doc/jiyu,
# and the manual page compressed.
set(JIYU_DEB_MAINTAINER "Jiyu developers <jiyu@example.org>")
set(deb_dir "${CMAKE_BINARY_DIR}/deb")
file(MAKE_DIRECTORY "${deb_dir}")

# debian/changelog format, one entry per release of the software-centre entry
# (cmake/releases.cmake), so the package's version history is that list.
set(changelog "")
foreach(version IN LISTS JIYU_RELEASES)
  execute_process(COMMAND date -u -R -d "${JIYU_RELEASE_DATE_${version}} 00:00:00 UTC"
                  OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(APPEND changelog "jiyu (${version}) bookworm; urgency=medium\n\n")
  foreach(line IN LISTS JIYU_RELEASE_NOTES_${version})
    string(APPEND changelog "  * ${line}\n")
  endforeach()
  string(APPEND changelog "\n -- ${JIYU_DEB_MAINTAINER}  ${stamp}\n\n")
endforeach()
string(REGEX REPLACE "\n\n$" "\n" changelog "${changelog}")
file(WRITE "${deb_dir}/changelog" "${changelog}")
# Debian compresses documentation and manual pages with gzip -9, without a
# timestamp (-n) so that the same tree gives the same package.
execute_process(COMMAND gzip -9nf "${deb_dir}/changelog" COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/data/jiyu.1")
execute_process(COMMAND gzip -9n -c "${CMAKE_SOURCE_DIR}/data/jiyu.1"
                OUTPUT_FILE "${deb_dir}/jiyu.1.gz" COMMAND_ERROR_IS_FATAL ANY)

# Stripped as dh_strip does it: CPack's own stripping keeps the .comment and
# .note sections, which a package has no use for.
install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/jiyu\"
                              COMMAND_ERROR_IS_FATAL ANY)")
install(FILES "${deb_dir}/jiyu.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES "${deb_dir}/changelog.gz" "${CMAKE_SOURCE_DIR}/packaging/deb/copyright"
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME jiyu)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Jiyu developers")
set(CPACK_PACKAGE_CONTACT "${JIYU_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${JIYU_DEB_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)   # jiyu_<version>_amd64.deb
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://jiyu.example.org")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# No maintainer scripts at all: nothing runs at install, upgrade or removal,
# so nothing can reach a user's photo library. The menu, icon and
# software-centre caches are refreshed by those packages' own file triggers.
set(CPACK_DEBIAN_GENERATE_POSTINST OFF)
set(CPACK_DEBIAN_GENERATE_POSTRM OFF)

set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "save a Live Photo given as a JPEG and a MOV into a photo library")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Jiyu (霁屿) is a small desktop application with a Chinese interface. An
export tool delivers a Live Photo as two loose files: a JPEG still and a
QuickTime movie with the same name stem. Choose the folder that holds them:
Jiyu finds the pair, checks by their metadata and by decoding both that they
form one Live Photo, shows a preview that plays while it is pressed and held,
and on request stores both files, byte for byte, as one Live Photo in a photo
library (a folder and an SQLite catalogue in the Pictures folder).")

# What the linker sees comes from dpkg-shlibdeps (Qt, libjpeg-turbo, SQLite,
# OpenSSL, fontconfig, libstdc++). The rest is loaded at run time by name,
# where no tool can find it:
# - libavcodec and libavutil, by the sonames of the FFmpeg the program was
#   built against (src/media/videodecoder.cpp);
# - GStreamer's core, app and video libraries and GObject
#   (src/preview/gstreamerlibrary.cpp), and the plugins playbin builds the
#   preview's pipeline from: base (playbin, videoconvertscale, appsink), good
#   (qtdemux) and libav (the decoders);
# - Qt's X11/Wayland platform plugins, the SVG plugins for the icon, Qt's own
#   Chinese translations, and the CJK font the interface is drawn in.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libavcodec59 (>= 7:5.1), libavutil57 (>= 7:5.1), "
    "libglib2.0-0 (>= 2.74), libgstreamer1.0-0 (>= 1.22), libgstreamer-plugins-base1.0-0 (>= 1.22), "
    "gstreamer1.0-plugins-base (>= 1.22), gstreamer1.0-plugins-good (>= 1.22), gstreamer1.0-libav (>= 1.22), "
    "qt6-qpa-plugins, libqt6svg6, qt6-translations-l10n, fonts-noto-cjk")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DEPENDS ${CPACK_DEBIAN_PACKAGE_DEPENDS})
# Wanted on most desktops, not needed to run: Wayland without XWayland, the
# desktop's own folder chooser (GTK or the XDG portal), and sound through
# PulseAudio or PipeWire.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "qt6-wayland, qt6-gtk-platformtheme, qt6-xdgdesktopportal-platformtheme, gstreamer1.0-pulseaudio")
include(CPack)

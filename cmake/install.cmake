# cmake --install build --prefix <p>: the program and the engine side by side in
# <p>/bin (the program finds the engine beside itself), the desktop entry that makes the
# system hand radevodad-mbox:// links to the program, and the icons in their XDG places.
include(GNUInstallDirs)

install(TARGETS radevodad-mbox tamloEngine RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(RADEVODAD_DESKTOP_ID com.radevodad.mbox-convertor)
set(icons ${CMAKE_SOURCE_DIR}/src/config/icons)
foreach(pair "32x32;32x32.png" "128x128;128x128.png" "256x256;128x128@2x.png")
  list(GET pair 0 size)
  list(GET pair 1 file)
  install(FILES ${icons}/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME radevodad-mbox.png)
endforeach()
install(FILES ${icons}/icon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME radevodad-mbox.svg)

# The entry names the installed program by its full path, worked out at install time so
# that --prefix is honoured; then the folder's MIME cache learns the scheme.
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  if(NOT IS_ABSOLUTE \"\${prefix}\")
    get_filename_component(prefix \"\${prefix}\" ABSOLUTE)
  endif()
  set(PROGRAM \"\${prefix}/${CMAKE_INSTALL_BINDIR}/radevodad-mbox\")
  set(apps \"\$ENV{DESTDIR}\${prefix}/${CMAKE_INSTALL_DATADIR}/applications\")
  configure_file(\"${CMAKE_SOURCE_DIR}/src/config/desktop/radevodad-mbox.desktop.in\"
                 \"\${apps}/${RADEVODAD_DESKTOP_ID}.desktop\" @ONLY)
  message(STATUS \"Installing: \${apps}/${RADEVODAD_DESKTOP_ID}.desktop\")
  find_program(update_desktop_database update-desktop-database)
  if(update_desktop_database AND NOT DEFINED ENV{DESTDIR})
    execute_process(COMMAND \${update_desktop_database} -q \"\${apps}\")
  endif()
")

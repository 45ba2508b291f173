# Installs the programs into $HOME/.local/bin and the desktop entries and log types under
# $HOME/.local/share; run with -DSHARE_PROGRAM, -DAPP_PROGRAM and -DSOURCE.
set(home "$ENV{HOME}")
if(NOT home MATCHES "^/")
  message(FATAL_ERROR "HOME is not an absolute folder")
endif()
file(MAKE_DIRECTORY "${home}/.local/bin" "${home}/.local/share/applications" "${home}/.local/share/mime/packages")
file(COPY "${SHARE_PROGRAM}" "${APP_PROGRAM}" DESTINATION "${home}/.local/bin" FILE_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(COPY "${SOURCE}/com.tillerwise.beta.desktop" "${SOURCE}/com.tillerwise.beta.share.desktop"
  DESTINATION "${home}/.local/share/applications")
file(COPY "${SOURCE}/tillerwise-logs.xml" DESTINATION "${home}/.local/share/mime/packages")
find_program(UPDATE_MIME update-mime-database)
if(UPDATE_MIME)
  execute_process(COMMAND ${UPDATE_MIME} "${home}/.local/share/mime")
endif()
find_program(UPDATE_DESKTOP update-desktop-database)
if(UPDATE_DESKTOP)
  execute_process(COMMAND ${UPDATE_DESKTOP} "${home}/.local/share/applications")
endif()
message(STATUS "Installed tillerwise-share and tillerwise-beta into ${home}/.local/bin and their desktop entries")

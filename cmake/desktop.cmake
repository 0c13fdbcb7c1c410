# libkovra_desktop.so: GTK 3 + WebKitGTK 4.1 windows, tray, clipboard, dialogs,
# notifications and the sleep inhibitor. Only the desktop mode loads it.
pkg_check_modules(DESKTOP REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 libnotify gio-2.0 x11)
file(GLOB desktop_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/desktop/*.cpp)
add_library(kovra_desktop SHARED ${desktop_srcs})
target_include_directories(kovra_desktop PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kovra_desktop PRIVATE PkgConfig::DESKTOP fmt::fmt)
set_target_properties(kovra_desktop PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

# Application resources embedded at build time. The default window icon: icons/32x32.png
# decoded into 4,096 raw RGBA bytes.
pkg_check_modules(GDKPIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(corv-icon-rgba ${CMAKE_SOURCE_DIR}/tools/icon_rgba.cpp)
target_compile_options(corv-icon-rgba PRIVATE ${CORV_WARNINGS})
target_link_libraries(corv-icon-rgba PRIVATE PkgConfig::GDKPIXBUF)

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
set(CORV_ICON_SOURCE ${CMAKE_BINARY_DIR}/generated/app_icon.cpp)
add_custom_command(
  OUTPUT ${CORV_ICON_SOURCE}
  COMMAND corv-icon-rgba ${CMAKE_SOURCE_DIR}/icons/32x32.png 32 32 ${CORV_ICON_SOURCE}
  DEPENDS corv-icon-rgba ${CMAKE_SOURCE_DIR}/icons/32x32.png
  COMMENT "Embedding the 32x32 window icon"
  VERBATIM)
list(APPEND CORV_GENERATED_SOURCES ${CORV_ICON_SOURCE})

# The program's permission manifest: acl/app-acl.json is its one source, embedded as text.
set(CORV_ACL_JSON ${CMAKE_SOURCE_DIR}/acl/app-acl.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CORV_ACL_JSON})
file(READ ${CORV_ACL_JSON} CORV_ACL_TEXT)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/app_acl.cpp @ONLY CONTENT [[
// Generated from acl/app-acl.json.
namespace corv::app {
extern const char kAppAclJson[] = R"corvacl(@CORV_ACL_TEXT@)corvacl";
}  // namespace corv::app
]])
list(APPEND CORV_GENERATED_SOURCES ${CMAKE_BINARY_DIR}/generated/app_acl.cpp)

# The message catalogs: po/<language>.po for each language po/LINGUAS names,
# compiled by msgfmt. On POSIX the compiled catalogs lie beside the programs
# in locale/<language>/LC_MESSAGES/pwprotect.mo, where the build tree's
# programs find them through gettext, and are installed under the system's
# locale folder. They are also compiled into the image
# (cmake/embed_catalogs.cmake): the Windows programs speak from there, and so
# does the library, which may not touch its host's locale or gettext.
find_program(MSGFMT_EXECUTABLE msgfmt REQUIRED)
find_program(XGETTEXT_EXECUTABLE xgettext)

file(STRINGS ${PROJECT_SOURCE_DIR}/po/LINGUAS PWPROTECT_LANGUAGES REGEX "^[^#]")
set(PWPROTECT_CATALOGS)
foreach(language ${PWPROTECT_LANGUAGES})
  set(po ${PROJECT_SOURCE_DIR}/po/${language}.po)
  set(mo ${CMAKE_BINARY_DIR}/locale/${language}/LC_MESSAGES/pwprotect.mo)
  add_custom_command(OUTPUT ${mo}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/locale/${language}/LC_MESSAGES
    COMMAND ${MSGFMT_EXECUTABLE} --check -o ${mo} ${po}
    DEPENDS ${po}
    COMMENT "Compiling the ${language} message catalog")
  list(APPEND PWPROTECT_CATALOGS ${mo})
  if(NOT WIN32)
    install(FILES ${mo} DESTINATION ${CMAKE_INSTALL_LOCALEDIR}/${language}/LC_MESSAGES)
  endif()
endforeach()
add_custom_target(catalogs ALL DEPENDS ${PWPROTECT_CATALOGS})

# The catalogs as byte arrays, and their reader. (The lists go to the script
# with commas, which a command line keeps.)
string(REPLACE ";" "," languages "${PWPROTECT_LANGUAGES}")
string(REPLACE ";" "," catalogs "${PWPROTECT_CATALOGS}")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/embedded_catalogs.cpp
  COMMAND ${CMAKE_COMMAND} -DLANGUAGES=${languages} -DCATALOGS=${catalogs}
          -DOUTPUT=${CMAKE_BINARY_DIR}/embedded_catalogs.cpp
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_catalogs.cmake
  DEPENDS ${PWPROTECT_CATALOGS} ${PROJECT_SOURCE_DIR}/cmake/embed_catalogs.cmake
  COMMENT "Compiling the message catalogs into the image")
target_sources(pwservice PRIVATE
  src/catalog_lookup.cpp
  ${CMAKE_BINARY_DIR}/embedded_catalogs.cpp
)
# The catalogs are compiled once, by their own target, before the core.
add_dependencies(pwservice catalogs)

# The template, made from the message ids in the sources: run
# `cmake --build --preset linux --target pot` after changing a text, then
# merge it into each po file (msgmerge -U po/de.po po/pwprotect.pot).
if(XGETTEXT_EXECUTABLE)
  add_custom_target(pot
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/update-pot
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Making po/pwprotect.pot")
endif()

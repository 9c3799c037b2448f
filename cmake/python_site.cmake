# The Python package laid out as an installed copy is, for the tests: the
# package, its .dist-info (where keyring finds the backend's entry point)
# and the example beside them, in build/python-site. Copied at configure
# time; a change to a file makes CMake configure again.
set(PWPROTECT_PYTHON_SITE ${CMAKE_BINARY_DIR}/python-site)
file(GLOB pwprotect_python_files RELATIVE ${PROJECT_SOURCE_DIR}/python/pwprotect
     CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/pwprotect/*.py
     ${PROJECT_SOURCE_DIR}/python/pwprotect/py.typed)
foreach(file ${pwprotect_python_files})
  configure_file(${PROJECT_SOURCE_DIR}/python/pwprotect/${file}
                 ${PWPROTECT_PYTHON_SITE}/pwprotect/${file} COPYONLY)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/examples/python/pwp_example.py
               ${PWPROTECT_PYTHON_SITE}/pwp_example.py COPYONLY)
set(pwprotect_dist_info ${PWPROTECT_PYTHON_SITE}/pwprotect-${PROJECT_VERSION}.dist-info)
file(WRITE ${pwprotect_dist_info}/METADATA
     "Metadata-Version: 2.1\nName: pwprotect\nVersion: ${PROJECT_VERSION}\n")
file(WRITE ${pwprotect_dist_info}/entry_points.txt
     "[keyring.backends]\npwprotect = pwprotect.keyring_backend\n")

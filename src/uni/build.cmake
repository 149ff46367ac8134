# The Unicode tables of src/uni are generated from the system's Unicode Character Database
# (Debian's unicode-data package) so that they follow a maintained source.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(BRANNOX_UCD_DIR /usr/share/unicode CACHE PATH "Folder of the Unicode Character Database files")

set(uni_tables ${PROJECT_BINARY_DIR}/generated/uni/tables.cpp)
add_custom_command(
  OUTPUT ${uni_tables}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/gen_tables.py ${BRANNOX_UCD_DIR} ${uni_tables}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen_tables.py ${BRANNOX_UCD_DIR}/UnicodeData.txt
          ${BRANNOX_UCD_DIR}/PropList.txt
  COMMENT "Generating Unicode tables from ${BRANNOX_UCD_DIR}"
  VERBATIM)
target_sources(brannox_core PRIVATE ${uni_tables})

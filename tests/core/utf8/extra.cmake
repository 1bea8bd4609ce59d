# The committed case folding table is what tools/gen_casefold.py makes of the Unicode data
# (skipped where the Debian package unicode-data is not installed).
add_test(NAME casefold_table_matches_unicode_data
         COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/gen_casefold.py --check)
set_tests_properties(casefold_table_matches_unicode_data PROPERTIES SKIP_RETURN_CODE 77)
# The back-end's table of characters that show nothing is what the page's pattern gives
# (skipped without Node.js).
find_program(QUARNEL_NODE_FOR_TESTS node)
if(QUARNEL_NODE_FOR_TESTS)
  add_test(NAME blank_table_matches_page_pattern
           COMMAND ${QUARNEL_NODE_FOR_TESTS} ${PROJECT_SOURCE_DIR}/tools/gen_blank_table.mjs --check)
endif()

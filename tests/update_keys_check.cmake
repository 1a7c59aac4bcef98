# The build's check of DUSKMERE_UPDATE_PUBLIC_KEYS: a table of key texts it takes or stops on.
# Run as: cmake -DCHECK_SCRIPT=cmake/update_keys.cmake -P tests/update_keys_check.cmake
cmake_minimum_required(VERSION 3.25)
set(a "uVPfGzGmb86VH4XfcumzLz+GmXqSJv16+YFlvMzxDf4=")
set(b "+Y0edRcwu8IezrlApGUljBbH8otFgwX7+ZwDDEP7Gds=")
set(good "" "${a}" "${a},${b}" "${a}, ${b}")
set(bad " " "," "${a}," ",${a}" "${a},,${b}" "${a} ${b}" "uVPfGzGmb86VH4XfcumzLz+GmXqSJv16+YFlvMzxDf4"
    "uVPfGzGmb86VH4XfcumzLz+GmXqSJv16+YFlvMzxDf5=" "uVPfGzGmb86VH4XfcumzLz+GmXqSJv16+YFlvMzxD*4="
    "uVPfGzGmb86VH4XfcumzLz+GmXqSJv16+YFlvMzxD4=" "uVPfGzGmb86VH4XfcumzLz+GmXqSJv16+YFlvMzxDff4="
    "${a},${a},${a},${a},${a},${a},${a},${a},${a}"
    # Weak keys: all zero (small order), y = p + 1 (a second text for the identity).
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" "${a},AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
    "7v///////////////////////////////////////38=")
foreach(verdict good bad)
    foreach(text IN LISTS ${verdict})
        execute_process(COMMAND ${CMAKE_COMMAND} "-DKEYS=${text}" -P ${CHECK_SCRIPT}
                        RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
        if(verdict STREQUAL "good" AND NOT result EQUAL 0)
            message(FATAL_ERROR "refused a good key text: '${text}'")
        elseif(verdict STREQUAL "bad" AND result EQUAL 0)
            message(FATAL_ERROR "took a bad key text: '${text}'")
        endif()
    endforeach()
endforeach()

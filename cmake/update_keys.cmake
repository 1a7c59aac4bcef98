# The check of the launcher's update key list, for the build and for `cmake -DKEYS=... -P`.

# The public keys anyone could sign for, or that are a second text for a point: the 8 points
# of small order, the 2 with x = 0 and the sign bit set, and the 38 whose y is not below
# p = 2^255 - 19 (the first byte 0xed to 0xff, 30 bytes 0xff, then 0x7f or 0xff). The
# launcher's own check refuses the same set.
set(duskmere_weak_update_keys
    "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA="
    "7P///////////////////////////////////////38=" "7P////////////////////////////////////////8="
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA="
    "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/AU=" "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/IU="
    "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA3o=" "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA/o=")
string(REPEAT "/" 39 duskmere_weak_middle)
foreach(start 7f 7v 7/ 8P 8f 8v 8/ 9P 9f 9v 9/ +P +f +v +/ /P /f /v //)
    list(APPEND duskmere_weak_update_keys "${start}${duskmere_weak_middle}38="
         "${start}${duskmere_weak_middle}/8=")
endforeach()

# duskmere_check_update_keys(TEXT): stops with an error when TEXT is neither empty nor a list
# of at most 8 base64 Ed25519 public keys (44 characters ending in "=") separated by commas,
# or when one of them is a weak key.
function(duskmere_check_update_keys text)
    if(text STREQUAL "")
        return()
    endif()
    if(text MATCHES ";")
        message(FATAL_ERROR "DUSKMERE_UPDATE_PUBLIC_KEYS: keys are separated by commas")
    endif()
    string(REPLACE " " "" keys "${text}")
    if(keys STREQUAL "" OR keys MATCHES "^,|,,|,$")
        message(FATAL_ERROR "DUSKMERE_UPDATE_PUBLIC_KEYS: '${text}' holds an empty key")
    endif()
    string(REPLACE "," ";" keys "${keys}")
    list(LENGTH keys count)
    if(count GREATER 8)
        message(FATAL_ERROR "DUSKMERE_UPDATE_PUBLIC_KEYS: more than 8 keys")
    endif()
    foreach(key IN LISTS keys)
        string(LENGTH "${key}" length)
        # 43 characters of the alphabet, the last carrying no bits beyond 32 bytes, then "=".
        if(NOT length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
            message(FATAL_ERROR "DUSKMERE_UPDATE_PUBLIC_KEYS: '${key}' is not the base64 of a "
                    "32-byte Ed25519 public key (duskmere-publish keygen prints one)")
        endif()
        list(FIND duskmere_weak_update_keys "${key}" weak)
        if(NOT weak EQUAL -1)
            message(FATAL_ERROR "DUSKMERE_UPDATE_PUBLIC_KEYS: '${key}' is a weak key (a point of "
                    "small order, or a second text for one) that anyone could sign for")
        endif()
    endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    cmake_minimum_required(VERSION 3.25)
    duskmere_check_update_keys("${KEYS}")
endif()

# The check of the launcher's update key list, for the build and for `cmake -DKEYS=... -P`.

# duskmere_check_update_keys(TEXT): stops with an error when TEXT is neither empty nor a list
# of at most 8 base64 Ed25519 public keys (44 characters ending in "=") separated by commas.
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
    endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    cmake_minimum_required(VERSION 3.25)
    duskmere_check_update_keys("${KEYS}")
endif()

# cmake -DPROGRAM=... [-DARGUMENTS=a;b] -DINPUT=in -DOUTPUT=out -P to_file.cmake
# Runs PROGRAM with INPUT on its standard input and writes its standard output to OUTPUT, which
# is replaced only when the program succeeds.
execute_process(COMMAND ${PROGRAM} ${ARGUMENTS} INPUT_FILE ${INPUT} OUTPUT_FILE ${OUTPUT}.part
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    file(REMOVE ${OUTPUT}.part)
    message(FATAL_ERROR "${PROGRAM} failed on ${INPUT}")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})

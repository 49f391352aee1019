# Writes the headers FIRST and SECOND (each made by embed_text.cmake) one after the other into
# OUTPUT, its second "#pragma once" left out (cmake -P).
file(READ "${FIRST}" first)
file(READ "${SECOND}" second)
string(REPLACE "#pragma once\n" "" second "${second}")
file(WRITE "${OUTPUT}.tmp" "${first}\n${second}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

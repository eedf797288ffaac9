# Stages the test bundle: every "source|destination" line of FILES copied into
# STAGE/NAME, which the release's packer then strips and zips.
file(REMOVE_RECURSE ${STAGE})
file(STRINGS ${FILES} lines)
foreach(line IN LISTS lines)
  string(FIND "${line}" "|" bar)
  string(SUBSTRING "${line}" 0 ${bar} source)
  math(EXPR from "${bar} + 1")
  string(SUBSTRING "${line}" ${from} -1 destination)
  configure_file(${source} ${STAGE}/${NAME}/${destination} COPYONLY)
endforeach()

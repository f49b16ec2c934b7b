# The dependencies that must never appear, checked on the #include lines of
# src/ (docs/internals.md draws them):
# - the converter (src/markdown/) includes nothing of the program outside
#   its own folder and no header that reads, writes or prints: it turns bytes
#   into bytes and knows nothing of files, directives or the console;
# - file access, replacement, errors (src/io/) and the console include
#   nothing of the converter, the expansion, the site, the modes or the
#   command line;
# - the site, the expansion and the modes include neither cli/cli.h nor
#   cli/options.h: they take the site value.
#
#   cmake -DSOURCE=path/to/src -P check-includes.cmake
if(NOT DEFINED SOURCE)
  message(FATAL_ERROR "check-includes.cmake needs -DSOURCE=the src folder")
endif()
file(REAL_PATH "${SOURCE}" SOURCE BASE_DIRECTORY "$ENV{PWD}")

set(converterIo "cstdio|stdio\\.h|iostream|fstream|ostream|istream|filesystem|fcntl\\.h|unistd\\.h|dirent\\.h|sys/[a-z]+\\.h")
set(upperUnits "markdown/|expand/|site/|cli/|modes/|build/|check/|serve/")
set(broken "")

file(GLOB_RECURSE converter RELATIVE ${SOURCE} ${SOURCE}/markdown/*.h ${SOURCE}/markdown/*.cpp)
foreach(file ${converter})
  file(STRINGS ${SOURCE}/${file} includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${includes})
    if(line MATCHES "\"" AND NOT line MATCHES "\"markdown/")
      string(APPEND broken "${file}: ${line}  (the converter includes only its own headers)\n")
    elseif(line MATCHES "<(${converterIo})>")
      string(APPEND broken "${file}: ${line}  (the converter does no input or output)\n")
    endif()
  endforeach()
endforeach()

# Every quoted include of files that matches pattern is a crossing, for reason.
function(forbidQuotedIncludes files pattern reason)
  foreach(file ${files})
    file(STRINGS ${SOURCE}/${file} includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${includes})
      if(line MATCHES "\"(${pattern})")
        string(APPEND broken "${file}: ${line}  (${reason})\n")
      endif()
    endforeach()
  endforeach()
  set(broken "${broken}" PARENT_SCOPE)
endfunction()

file(GLOB lower RELATIVE ${SOURCE} ${SOURCE}/io/* ${SOURCE}/console/*)
forbidQuotedIncludes("${lower}" "${upperUnits}" "file access, errors and the console know nothing above them")

# The modes take the site value; none of them reads the command line.
file(GLOB_RECURSE modes RELATIVE ${SOURCE} ${SOURCE}/site/* ${SOURCE}/modes/* ${SOURCE}/build/*
     ${SOURCE}/check/* ${SOURCE}/serve/* ${SOURCE}/expand/*)
forbidQuotedIncludes("${modes}" "cli/cli\\.h|cli/options\\.h" "a mode takes the Site, never the command line")

if(NOT converter OR NOT lower)
  message(FATAL_ERROR "no sources found under ${SOURCE}")
endif()
if(broken)
  message(FATAL_ERROR "includes that cross a boundary:\n${broken}")
endif()
list(LENGTH converter converterCount)
list(LENGTH lower lowerCount)
message(STATUS "${converterCount} converter files and ${lowerCount} lower-level files keep to their boundaries")

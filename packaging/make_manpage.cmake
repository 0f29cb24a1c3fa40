# Writes the manual page brevanto(1) from the usage text that --help prints.
#   cmake -DUSAGE=<usage.txt> -DVERSION=<version> -DOUT=<brevanto.1> -P make_manpage.cmake
# The text's layout is read as written: a line ending in ":" at the margin
# starts a section, a line indented by two spaces names an option or an
# argument, a line indented by six spaces describes it, and any other line is
# a paragraph of the description (a blank line ends it).
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${USAGE}" lines)

function(roff_escape text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  # A line beginning with "." or "'" would be read as a request.
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(page ".TH BREVANTO 1 \"\" \"brevanto ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\nbrevanto \\- desktop proxy client\n")
set(in_paragraph OFF)
foreach(line IN LISTS lines)
  if(line MATCHES "^Usage: brevanto (.*)$")
    roff_escape("${CMAKE_MATCH_1}" rest)
    string(APPEND page ".SH SYNOPSIS\n.B brevanto\n${rest}\n.SH DESCRIPTION\n")
  elseif(line STREQUAL "")
    set(in_paragraph OFF)
  elseif(line MATCHES "^([A-Za-z][A-Za-z ]*):$")
    string(TOUPPER "${CMAKE_MATCH_1}" title)
    string(APPEND page ".SH ${title}\n")
  elseif(line MATCHES "^      (.*)$")
    roff_escape("${CMAKE_MATCH_1}" text)
    string(APPEND page "${text}\n")
  elseif(line MATCHES "^  (.*)$")
    roff_escape("${CMAKE_MATCH_1}" text)
    string(APPEND page ".TP\n.B ${text}\n")
  elseif(in_paragraph)
    roff_escape("${line}" text)
    string(APPEND page "${text}\n")
  else()
    roff_escape("${line}" text)
    string(APPEND page ".PP\n${text}\n")
    set(in_paragraph ON)
  endif()
endforeach()
file(WRITE "${OUT}" "${page}")

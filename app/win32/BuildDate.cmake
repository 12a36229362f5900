# Writes BuildDate.h (the day of the build, for the version resource) into
# OUT, touching it only when the day has changed.
#   cmake -DOUT=path/BuildDate.h -P BuildDate.cmake
string(TIMESTAMP year "%Y")
string(TIMESTAMP month "%m")
string(TIMESTAMP day "%d")
math(EXPR month_number "${month}")
math(EXPR day_number "${day}")
file(WRITE "${OUT}.new"
  "#define ORB_BUILD_YEAR ${year}\n"
  "#define ORB_BUILD_MONTH ${month_number}\n"
  "#define ORB_BUILD_DAY ${day_number}\n"
  "#define ORB_BUILD_DATE \"${year}-${month}-${day}\"\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")

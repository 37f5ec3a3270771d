# Turns the migration files of one store into a C++ table, in name order.
# -DSTORE=sqlite -DSOURCE=folder -DOUTPUT=file.cpp
file(GLOB files ${SOURCE}/*.sql)
list(SORT files)
set(text "// Made from ${STORE}'s migration files at build time.\n#include \"ballotbox/migrations.h\"\n\nnamespace ballotbox {\n\nconst std::vector<migration>& ${STORE}_migrations()\n{\n    static const std::vector<migration> all = {\n")
foreach(f ${files})
  get_filename_component(name ${f} NAME)
  file(READ ${f} sql)
  string(APPEND text "        {\"${name}\", R\"migration(${sql})migration\"},\n")
endforeach()
string(APPEND text "    };\n    return all;\n}\n\n} // namespace ballotbox\n")
file(WRITE ${OUTPUT}.new "${text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)

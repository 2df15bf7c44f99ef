// `tabulo pack`: a CSV in long form written as a PX file.
#pragma once

namespace tabulo::cli {

// argv[0] is "pack"; returns the exit status.
int run_pack(int argc, char** argv);

}  // namespace tabulo::cli

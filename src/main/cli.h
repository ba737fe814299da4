// The program's front door: arguments in, exit status out.
#pragma once

namespace keplux {

int run_main(int argc, char** argv);

}  // namespace keplux

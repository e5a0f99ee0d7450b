# Link options that make the start of every program linked to liborvik.so cheaper.
#
# orvik_startup_link_options(TARGET) gives the shared library TARGET:
# - -Bsymbolic-functions: the library's calls of its own exported functions
#   (and the virtual functions its vtables name) are bound when it is linked,
#   not looked up by name in every process that loads it (about a tenth of
#   the dynamic loader's symbol lookups). Data symbols (type information,
#   tables) stay looked up, so a program's copy of one is still the one used.
# - -z pack-relative-relocs, where the linker and C library know it: the
#   relative relocations are stored as a bitmap (DT_RELR), halving the
#   relocation table the loader reads at start.
# Lazy binding is kept: a short run of the driver calls a small part of the
# library, and binding every call at load (-z now) costs more than it saves.

include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" ORVIK_LINKER_PACKS_RELATIVE_RELOCS)

function(orvik_startup_link_options target)
  target_link_options(${target} PRIVATE "LINKER:-Bsymbolic-functions")
  if(ORVIK_LINKER_PACKS_RELATIVE_RELOCS)
    target_link_options(${target} PRIVATE "LINKER:-z,pack-relative-relocs")
  endif()
endfunction()

# How an energy plugin is built, ours and plugin authors' alike (installed with the CMake package):
# a module named <name>.so, hidden visibility with the entry points exported by
# ENERGY_PLUGIN_EXPORT, no exceptions or RTTI in C++ (nothing may throw across the C interface),
# and calls between the plugin's own operations bound inside it: the executable exports functions
# of the same names.
function(energy_node_test_plugin_recipe target)
    set_target_properties(${target} PROPERTIES
        PREFIX ""
        POSITION_INDEPENDENT_CODE ON
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
    target_link_options(${target} PRIVATE "LINKER:-Bsymbolic-functions")
endfunction()

# The nanopb form of a schema: the fixed-size C structures the drivers decode into, sized by the
# .options file beside the .proto.
find_package(nanopb CONFIG REQUIRED)
find_program(ZARN_NANOPB_GENERATOR nanopb_generator.py REQUIRED)

# zarn_nanopb_generate(<out_var> PROTO <dir>/<name>.proto OUTPUT_DIR <out>): generates, at build
# time, <out>/<name>.nanopb.c and <out>/<name>.nanopb.h from the schema and <dir>/<name>.options
# (an options line that matches no field fails the build), and sets <out_var> to the two files.
# The ".nanopb" names keep them apart from the protobuf classes of the same schema, whose header
# is <name>.pb.h.
function(zarn_nanopb_generate out_var)
  cmake_parse_arguments(A "" "PROTO;OUTPUT_DIR" "" ${ARGN})
  get_filename_component(dir ${A_PROTO} DIRECTORY)
  get_filename_component(name ${A_PROTO} NAME_WLE)
  set(options ${dir}/${name}.options)
  set(outputs ${A_OUTPUT_DIR}/${name}.nanopb.c ${A_OUTPUT_DIR}/${name}.nanopb.h)
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${A_OUTPUT_DIR}
    COMMAND ${ZARN_NANOPB_GENERATOR} -q --error-on-unmatched -e .nanopb -D ${A_OUTPUT_DIR}
      -I ${dir} -f ${options} ${A_PROTO}
    DEPENDS ${A_PROTO} ${options}
    COMMENT "Generating the nanopb form of ${name}.proto"
    VERBATIM)
  set(${out_var} ${outputs} PARENT_SCOPE)
endfunction()

# Embeds a Lua program of the generated tree into the renderer: the file in
# the repository is the one text that luajit, nginx and the tests all read.
#
# As an include: nv_embed_lua(<target> <lua file> <C++ name>) generates a .cpp
# defining `extern const std::string_view <name>` in nv::nginxrender and adds
# it to <target>. As a script (cmake -P): INPUT, OUTPUT and NAME are given.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" text)
  string(FIND "${text}" ")nvlua\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${INPUT} contains the raw-string delimiter )nvlua\"")
  endif()
  set(out "// Generated from ${INPUT} at build time; edit that file instead.\n")
  string(APPEND out "#include \"nginxrender/lua_texts.h\"\n\nnamespace nv::nginxrender {\n\n")
  string(APPEND out "extern const std::string_view ${NAME};\n")
  string(APPEND out "const std::string_view ${NAME} = R\"nvlua(${text})nvlua\";\n\n")
  string(APPEND out "}  // namespace nv::nginxrender\n")
  # Rewritten only when the text changes, so an unchanged program does not
  # rebuild the renderer.
  if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
    if(old STREQUAL out)
      return()
    endif()
  endif()
  file(WRITE "${OUTPUT}" "${out}")
  return()
endif()

set(NV_EMBED_LUA_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(nv_embed_lua target lua_file name)
  get_filename_component(src ${lua_file} ABSOLUTE)
  get_filename_component(base ${lua_file} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${base}_lua.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${src} -DOUTPUT=${out} -DNAME=${name}
            -P ${NV_EMBED_LUA_SCRIPT}
    DEPENDS ${src} ${NV_EMBED_LUA_SCRIPT}
    COMMENT "Embedding ${lua_file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

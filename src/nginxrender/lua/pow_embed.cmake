# Embeds the proof-of-work gate into the renderer: the Lua program with its
# challenge page (HTML, stylesheet, module script and logo) filled in at
# build time, so each part stays a real file that editors and linters know.
#
# As an include: nv_embed_pow_gate(<target> <C++ name>) generates a .cpp
# defining `extern const std::string_view <name>` in nv::nginxrender and adds
# it to <target>. As a script (cmake -P): DIR, OUTPUT and NAME are given.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${DIR}/pow_gatekeeper.lua" lua)
  file(READ "${DIR}/pow_page/challenge.html" html)
  file(READ "${DIR}/pow_page/challenge.css" css)
  file(READ "${DIR}/pow_page/challenge.js" js)
  file(READ "${DIR}/pow_page/logo.svg" logo)
  string(STRIP "${logo}" logo)
  string(REPLACE "{{STYLE}}" "${css}" html "${html}")
  string(REPLACE "{{SCRIPT}}" "${js}" html "${html}")
  string(REPLACE "{{LOGO}}" "${logo}" html "${html}")
  string(FIND "${html}" "]==========]" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "the challenge page contains the Lua long-bracket end ]==========]")
  endif()
  string(FIND "${lua}" "__CHALLENGE_PAGE__" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "pow_gatekeeper.lua lacks the __CHALLENGE_PAGE__ slot")
  endif()
  string(REPLACE "__CHALLENGE_PAGE__" "${html}" text "${lua}")
  string(FIND "${text}" ")nvlua\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "the gate contains the raw-string delimiter )nvlua\"")
  endif()
  set(out "// Generated from ${DIR}/pow_gatekeeper.lua and pow_page/ at build time.\n")
  string(APPEND out "#include \"nginxrender/lua_texts.h\"\n\nnamespace nv::nginxrender {\n\n")
  string(APPEND out "const std::string_view ${NAME} = R\"nvlua(${text})nvlua\";\n\n")
  string(APPEND out "}  // namespace nv::nginxrender\n")
  if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
    if(old STREQUAL out)
      return()
    endif()
  endif()
  file(WRITE "${OUTPUT}" "${out}")
  return()
endif()

set(NV_EMBED_POW_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(nv_embed_pow_gate target name)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/lua)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/pow_gatekeeper_lua.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUTPUT=${out} -DNAME=${name}
            -P ${NV_EMBED_POW_SCRIPT}
    DEPENDS ${dir}/pow_gatekeeper.lua ${dir}/pow_page/challenge.html
            ${dir}/pow_page/challenge.css ${dir}/pow_page/challenge.js
            ${dir}/pow_page/logo.svg ${NV_EMBED_POW_SCRIPT}
    COMMENT "Embedding the proof-of-work gate"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

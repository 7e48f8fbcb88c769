# The daemon and the app are each a stack of layers. Each folder under src/ is one layer and one
# static library named <prefix>_<folder>; a layer links only the layers below it and sees them through
# an include view of its own (<binary dir>/include/<layer>/<layer> → src/<layer>), so an include of a
# higher layer does not compile. PUBLIC names the layers the layer's headers include, PRIVATE those
# only its sources include: the layers tests hold both lists to the includes, exactly.
function(kestrune_layer prefix name)
  cmake_parse_arguments(LAYER "" "" "PUBLIC;PRIVATE;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/${name}/*.cpp)
  set(view ${CMAKE_CURRENT_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${view})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/src/${name} ${view}/${name} SYMBOLIC)
  add_library(${prefix}_${name} STATIC ${sources})
  target_include_directories(${prefix}_${name} PUBLIC ${view})
  list(TRANSFORM LAYER_PUBLIC PREPEND ${prefix}_)
  list(TRANSFORM LAYER_PRIVATE PREPEND ${prefix}_)
  target_link_libraries(${prefix}_${name} PUBLIC kestrune_common ${LAYER_PUBLIC} ${LAYER_LIBS} PRIVATE ${LAYER_PRIVATE})
  string(TOUPPER ${prefix} upper)
  set_property(GLOBAL APPEND PROPERTY ${upper}_LAYERS ${prefix}_${name})
  # A layer's tests see what its sources see.
  set_property(GLOBAL PROPERTY ${upper}_${name}_PRIVATE ${LAYER_PRIVATE})
endfunction()

# A data file compiled into a layer as one string constant `namespace::symbol`, made again whenever
# the file changes; nothing reads it from the system at run time. `kestrune_embed` takes a file of
# the program's own data folder; `kestrune_embed_shared` a path from the repository's root, for data
# the daemon shares with the browser extension, whose one copy is in web/extension.
function(kestrune_embed prefix layer file namespace symbol)
  kestrune_embed_shared(${prefix} ${layer} ${prefix}/data/${file} ${namespace} ${symbol})
endfunction()

function(kestrune_embed_shared prefix layer path namespace symbol)
  set(source ${PROJECT_SOURCE_DIR}/${path})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} EMBED_TEXT)
  string(FIND "${EMBED_TEXT}" ")embed\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} holds the end mark of its string literal")
  endif()
  set(EMBED_ORIGIN ${path})
  set(EMBED_NAMESPACE ${namespace})
  set(EMBED_SYMBOL ${symbol})
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/${symbol}.cpp @ONLY CONTENT
    "// Made by CMake from @EMBED_ORIGIN@.\n#include <string_view>\nnamespace @EMBED_NAMESPACE@ {\nextern const std::string_view @EMBED_SYMBOL@;\nconst std::string_view @EMBED_SYMBOL@ = R\"embed(@EMBED_TEXT@)embed\";\n}\n")
  target_sources(${prefix}_${layer} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated/${symbol}.cpp)
endfunction()

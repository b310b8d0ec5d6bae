# Embeds the program's version resource (resources/version.json) into an executable target as the
# ELF section ".norvale_ver", where the version reader finds it. The host tool mkversionres
# (tools/) turns the description into the binary VS_VERSIONINFO block and a source file that
# places it in that section; OriginalFilename becomes the target's own file name.
function(norvale_embed_version_resource target)
    set(description ${CMAKE_SOURCE_DIR}/resources/version.json)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_resource.cpp)
    add_custom_command(
        OUTPUT ${out}
        COMMAND mkversionres ${description} --original-filename $<TARGET_FILE_NAME:${target}> --cpp ${out}
        DEPENDS mkversionres ${description}
        COMMENT "Generating the version resource of ${target}"
        VERBATIM)
    target_sources(${target} PRIVATE ${out})
endfunction()

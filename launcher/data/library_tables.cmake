# The built-in library tables (patches, LWJGL replacements, game version to
# LWJGL version), carried in the binary byte for byte and parsed on first use
# by launcher/src/version/overrides.cpp.
brelvix_embed(NAME library_patches_json FILE launcher/data/library-tables/library_patches.json)
brelvix_embed(NAME library_overrides_json FILE launcher/data/library-tables/library_overrides.json)
brelvix_embed(NAME lwjgl_version_matches_json FILE launcher/data/library-tables/lwjgl_version_matches.json)

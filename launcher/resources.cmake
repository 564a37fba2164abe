# Files the launcher carries inside its binary (see cmake/embed.cmake).
# The fonts come from Debian's packages (scripts/deps installs them).
set(BRELVIX_FONT_FILES
  "font_dejavu_sans=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf=fonts-dejavu-core"
  "font_dejavu_sans_oblique=/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf=fonts-dejavu-extra"
  "font_symbola=/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf=fonts-symbola")
foreach(entry IN LISTS BRELVIX_FONT_FILES)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  list(GET parts 2 package)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${path} is missing: install the Debian package ${package} (scripts/deps)")
  endif()
  brelvix_embed(NAME ${name} FILE "${path}")
endforeach()

brelvix_embed(NAME window_icon_png FILE launcher/assets/icon.png)

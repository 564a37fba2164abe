#!/usr/bin/env python3
"""Writes the real-shaped fixtures of the version tests: a modern version
document (argument lists with rules on os.version, arch and features), a
legacy one (minecraftArguments, natives), and an asset index of a few hundred
objects. Digests are SHA-1 of made-up content, so nothing here is a copy of a
real document; only the shape (keys, nesting, kinds of values) follows the
game's official documents. Run it from any directory; it rewrites the files
next to itself."""
import hashlib
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
LIBS = "https://libraries.minecraft.net/"


def sha1(text):
    return hashlib.sha1(text.encode()).hexdigest()


def size(text):
    return 1000 + int(sha1("size" + text)[:6], 16) % 900000


def maven_path(name):
    group, artifact, version, *rest = name.split(":")
    suffix = "-" + rest[0] if rest else ""
    return f"{group.replace('.', '/')}/{artifact}/{version}/{artifact}-{version}{suffix}.jar"


def artifact(name):
    path = maven_path(name)
    return {"path": path, "sha1": sha1(name), "size": size(name), "url": LIBS + path}


def modern():
    plain = [
        "ca.weblite:java-objc-bridge:1.1", "com.github.oshi:oshi-core:6.2.2", "com.google.code.gson:gson:2.10",
        "com.google.guava:failureaccess:1.0.1", "com.google.guava:guava:31.1-jre", "com.ibm.icu:icu4j:71.1",
        "com.mojang:authlib:4.0.43", "com.mojang:blocklist:1.0.10", "com.mojang:brigadier:1.1.8",
        "com.mojang:datafixerupper:6.0.8", "com.mojang:logging:1.1.1", "com.mojang:patchy:2.2.10",
        "com.mojang:text2speech:1.17.9", "commons-codec:commons-codec:1.15", "commons-io:commons-io:2.11.0",
        "commons-logging:commons-logging:1.2", "io.netty:netty-buffer:4.1.82.Final",
        "io.netty:netty-codec:4.1.82.Final", "io.netty:netty-common:4.1.82.Final",
        "io.netty:netty-handler:4.1.82.Final", "io.netty:netty-resolver:4.1.82.Final",
        "io.netty:netty-transport-classes-epoll:4.1.82.Final", "io.netty:netty-transport:4.1.82.Final",
        "it.unimi.dsi:fastutil:8.5.9", "net.java.dev.jna:jna-platform:5.12.1", "net.java.dev.jna:jna:5.12.1",
        "net.sf.jopt-simple:jopt-simple:5.0.4", "org.apache.commons:commons-compress:1.21",
        "org.apache.commons:commons-lang3:3.12.0", "org.apache.httpcomponents:httpclient:4.5.13",
        "org.apache.httpcomponents:httpcore:4.4.15", "org.apache.logging.log4j:log4j-api:2.19.0",
        "org.apache.logging.log4j:log4j-core:2.19.0", "org.apache.logging.log4j:log4j-slf4j2-impl:2.19.0",
        "org.joml:joml:1.10.5", "org.slf4j:slf4j-api:2.0.1",
    ]
    libraries = []
    for name in plain:
        lib = {"downloads": {"artifact": artifact(name)}, "name": name}
        if name.startswith("ca.weblite"):
            lib["rules"] = [{"action": "allow", "os": {"name": "osx"}}]
        libraries.append(lib)
    libraries.append({"downloads": {"artifact": artifact("io.netty:netty-transport-native-epoll:4.1.82.Final:linux-x86_64")},
                      "name": "io.netty:netty-transport-native-epoll:4.1.82.Final:linux-x86_64",
                      "rules": [{"action": "allow", "os": {"name": "linux"}}]})
    natives = [("natives-linux", {"name": "linux"}), ("natives-macos", {"name": "osx"}),
               ("natives-macos-arm64", {"name": "osx-arm64"}),
               ("natives-windows", {"name": "windows", "arch": "x86_64"}),
               ("natives-windows-x86", {"name": "windows", "arch": "x86"}),
               ("natives-windows-arm64", {"name": "windows-arm64"})]
    for module in ["lwjgl", "lwjgl-glfw", "lwjgl-jemalloc", "lwjgl-openal", "lwjgl-opengl", "lwjgl-stb", "lwjgl-tinyfd"]:
        name = f"org.lwjgl:{module}:3.3.1"
        libraries.append({"downloads": {"artifact": artifact(name)}, "name": name})
        for classifier, os_rule in natives:
            native = f"{name}:{classifier}"
            libraries.append({"downloads": {"artifact": artifact(native)}, "name": native,
                              "rules": [{"action": "allow", "os": os_rule}]})
    game = ["--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir", "${game_directory}",
            "--assetsDir", "${assets_root}", "--assetIndex", "${assets_index_name}", "--uuid", "${auth_uuid}",
            "--accessToken", "${auth_access_token}", "--clientId", "${clientid}", "--xuid", "${auth_xuid}",
            "--userType", "${user_type}", "--versionType", "${version_type}",
            {"rules": [{"action": "allow", "features": {"is_demo_user": True}}], "value": "--demo"},
            {"rules": [{"action": "allow", "features": {"has_custom_resolution": True}}],
             "value": ["--width", "${resolution_width}", "--height", "${resolution_height}"]},
            {"rules": [{"action": "allow", "features": {"has_quick_plays_support": True}}],
             "value": ["--quickPlayPath", "${quickPlayPath}"]},
            {"rules": [{"action": "allow", "features": {"is_quick_play_singleplayer": True}}],
             "value": ["--quickPlaySingleplayer", "${quickPlaySingleplayer}"]}]
    jvm = [{"rules": [{"action": "allow", "os": {"name": "osx"}}], "value": ["-XstartOnFirstThread"]},
           {"rules": [{"action": "allow", "os": {"name": "windows"}}],
            "value": "-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe.heapdump"},
           {"rules": [{"action": "allow", "os": {"name": "windows", "version": "^10\\."}}],
            "value": ["-Dos.name=Windows 10", "-Dos.version=10.0"]},
           {"rules": [{"action": "allow", "os": {"arch": "x86"}}], "value": "-Xss1M"},
           "-Djava.library.path=${natives_directory}", "-Djna.tmpdir=${natives_directory}",
           "-Dorg.lwjgl.system.SharedLibraryExtractPath=${natives_directory}",
           "-Dio.netty.native.workdir=${natives_directory}", "-Dminecraft.launcher.brand=${launcher_name}",
           "-Dminecraft.launcher.version=${launcher_version}", "-cp", "${classpath}"]
    return {
        "arguments": {"game": game, "jvm": jvm},
        "assetIndex": {"id": "5", "sha1": sha1("index 5"), "size": 409249, "totalSize": 622046186,
                       "url": f"https://piston-meta.mojang.com/v1/packages/{sha1('index 5')}/5.json"},
        "assets": "5",
        "complianceLevel": 1,
        "downloads": {k: {"sha1": sha1(k), "size": size(k),
                          "url": f"https://piston-data.mojang.com/v1/objects/{sha1(k)}/{k.replace('_', '.')}"}
                      for k in ["client", "client_mappings", "server", "server_mappings"]},
        "id": "1.20.1",
        "javaVersion": {"component": "java-runtime-gamma", "majorVersion": 17},
        "libraries": libraries,
        "logging": {"client": {"argument": "-Dlog4j.configurationFile=${path}",
                               "file": {"id": "client-1.12.xml", "sha1": sha1("log"), "size": 888,
                                        "url": f"https://piston-data.mojang.com/v1/objects/{sha1('log')}/client-1.12.xml"},
                               "type": "log4j2-xml"}},
        "mainClass": "net.minecraft.client.main.Main",
        "minimumLauncherVersion": 21,
        "releaseTime": "2023-06-12T13:25:51+00:00",
        "time": "2023-06-12T13:25:51+00:00",
        "type": "release",
    }


def legacy():
    libraries = []
    for name in ["com.mojang:patchy:1.3.9", "oshi-project:oshi-core:1.1", "net.java.dev.jna:jna:4.4.0",
                 "com.ibm.icu:icu4j-core-mojang:51.2", "net.sf.jopt-simple:jopt-simple:5.0.3",
                 "com.paulscode:codecjorbis:20101023", "io.netty:netty-all:4.1.9.Final",
                 "com.google.guava:guava:21.0", "org.apache.commons:commons-lang3:3.5", "commons-io:commons-io:2.5",
                 "com.google.code.gson:gson:2.8.0", "com.mojang:authlib:1.5.25", "com.mojang:realms:1.10.22",
                 "org.apache.logging.log4j:log4j-api:2.8.1", "org.apache.logging.log4j:log4j-core:2.8.1"]:
        libraries.append({"name": name, "downloads": {"artifact": artifact(name)}})
    for name, rules in [("org.lwjgl.lwjgl:lwjgl:2.9.4-nightly-20150209",
                         [{"action": "allow"}, {"action": "disallow", "os": {"name": "osx"}}]),
                        ("org.lwjgl.lwjgl:lwjgl:2.9.2-nightly-20140822",
                         [{"action": "allow", "os": {"name": "osx"}}])]:
        libraries.append({"name": name, "rules": rules, "downloads": {"artifact": artifact(name)}})
    for name, rules in [("org.lwjgl.lwjgl:lwjgl-platform:2.9.4-nightly-20150209",
                         [{"action": "allow"}, {"action": "disallow", "os": {"name": "osx"}}]),
                        ("org.lwjgl.lwjgl:lwjgl-platform:2.9.2-nightly-20140822",
                         [{"action": "allow", "os": {"name": "osx"}}]),
                        ("net.java.jinput:jinput-platform:2.0.5", None)]:
        classifiers = {c: artifact(f"{name}:{c}") for c in
                       ["natives-linux", "natives-osx", "natives-windows"]}
        lib = {"extract": {"exclude": ["META-INF/"]}, "name": name,
               "natives": {"linux": "natives-linux", "osx": "natives-osx", "windows": "natives-windows"},
               "downloads": {"classifiers": classifiers}}
        if rules:
            lib["rules"] = rules
        libraries.append(lib)
    return {
        "assetIndex": {"id": "1.12", "sha1": sha1("index 1.12"), "size": 169014, "totalSize": 127004430,
                       "url": f"https://launchermeta.mojang.com/v1/packages/{sha1('index 1.12')}/1.12.json"},
        "assets": "1.12",
        "downloads": {"client": {"sha1": sha1("legacy client"), "size": 10180113,
                                 "url": f"https://launcher.mojang.com/v1/objects/{sha1('legacy client')}/client.jar"},
                      "server": {"sha1": sha1("legacy server"), "size": 30222121,
                                 "url": f"https://launcher.mojang.com/v1/objects/{sha1('legacy server')}/server.jar"}},
        "id": "1.12.2",
        "javaVersion": {"component": "jre-legacy", "majorVersion": 8},
        "libraries": libraries,
        "logging": {"client": {"argument": "-Dlog4j.configurationFile=${path}",
                               "file": {"id": "client-1.12.xml", "sha1": sha1("log"), "size": 877,
                                        "url": "https://launcher.mojang.com/v1/objects/x/client-1.12.xml"},
                               "type": "log4j2-xml"}},
        "mainClass": "net.minecraft.client.main.Main",
        "minecraftArguments": "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory} "
                              "--assetsDir ${assets_root} --assetIndex ${assets_index_name} --uuid ${auth_uuid} "
                              "--accessToken ${auth_access_token} --userType ${user_type} --versionType ${version_type}",
        "minimumLauncherVersion": 18,
        "releaseTime": "2017-09-18T08:39:46+00:00",
        "time": "2017-09-18T08:39:46+00:00",
        "type": "release",
    }


def asset_index():
    names = []
    for i in range(1, 5):
        names += [f"minecraft/sounds/ambient/cave/cave{i}.ogg", f"minecraft/sounds/ambient/weather/rain{i}.ogg"]
    for mob in ["cat", "chicken", "cow", "creeper", "enderman", "pig", "sheep", "skeleton", "spider", "wolf", "zombie"]:
        for kind in ["hurt", "say", "step", "death"]:
            for i in range(1, 4):
                names.append(f"minecraft/sounds/mob/{mob}/{kind}{i}.ogg")
    for block in ["grass", "gravel", "sand", "snow", "stone", "wood", "wool", "cloth", "ladder"]:
        for i in range(1, 7):
            names.append(f"minecraft/sounds/step/{block}{i}.ogg")
            names.append(f"minecraft/sounds/dig/{block}{i}.ogg")
    for lang in ["af_za", "ar_sa", "be_by", "bg_bg", "ca_es", "cs_cz", "da_dk", "de_de", "el_gr", "en_gb", "es_es",
                 "fi_fi", "fr_fr", "he_il", "hu_hu", "it_it", "ja_jp", "ko_kr", "nl_nl", "pl_pl", "pt_br", "ru_ru",
                 "sv_se", "tr_tr", "uk_ua", "zh_cn", "zh_tw"]:
        names.append(f"minecraft/lang/{lang}.json")
    for size_ in [16, 32, 48, 128, 256]:
        names.append(f"icons/icon_{size_}x{size_}.png")
    names += ["icons/minecraft.icns", "minecraft/resourcepacks/programmer_art.zip", "pack.mcmeta",
              "minecraft/sounds.json", "minecraft/font/glyph_sizes.bin", "minecraft/textures/gui/title/background/panorama_0.png",
              "minecraft/sounds/music/game/calm1.ogg", "minecraft/sounds/music/menu/menu1.ogg",
              "minecraft/sounds/records/cat.ogg", "minecraft/sounds/records/pigstep.ogg",
              "realms/lang/ru_ru.json", "minecraft/sounds/random/click.ogg", "minecraft/sounds/random/levelup.ogg"]
    return {"objects": {n: {"hash": sha1("asset " + n), "size": size(n)} for n in names}}


def write(name, doc, indent):
    with open(os.path.join(HERE, name), "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=indent, ensure_ascii=False)
        f.write("\n")


write("modern_1.20.1.json", modern(), 2)
write("legacy_1.12.2.json", legacy(), 2)
write("asset_index_5.json", asset_index(), None)

// A stand-in for a loader installer, run by the tests in a work directory:
// it writes versions/<id>/<id>.json, a few libraries and its profile into
// launcher_profiles.json, as the real installers do. The document has a real
// install's shape: libraries it placed itself (downloads.artifact with an
// empty url and the jar's sha1), a module path of them in arguments.jvm
// written with ${library_directory} and ${classpath_separator}, and
// inheritsFrom. The two libraries are real (empty) jars, so a JVM started
// with that module path accepts them. Its behaviour, the id and the parent
// come from mode.txt, id.txt and inherits.txt inside the jar. Every run
// appends its arguments to runs.txt.
import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.security.MessageDigest;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.Arrays;
import java.util.jar.Attributes;
import java.util.jar.JarOutputStream;
import java.util.jar.Manifest;

public class FakeInstaller {
  static final String MARKER = "'installClient' is not a recognized option";

  static String resource(String name) throws Exception {
    InputStream in = FakeInstaller.class.getResourceAsStream("/" + name);
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    byte[] buf = new byte[4096];
    int n;
    while ((n = in.read(buf)) > 0) out.write(buf, 0, n);
    return new String(out.toByteArray(), StandardCharsets.UTF_8).trim();
  }

  static void write(String path, String text) throws Exception {
    Path p = Paths.get(path).normalize();
    if (p.getParent() != null) Files.createDirectories(p.getParent());
    Files.write(p, text.getBytes(StandardCharsets.UTF_8));
  }

  // A jar holding only a manifest (titled `title`) at `path`; its SHA-1 in hexadecimal.
  static String writeJar(String path, String title) throws Exception {
    Manifest manifest = new Manifest();
    manifest.getMainAttributes().put(Attributes.Name.MANIFEST_VERSION, "1.0");
    manifest.getMainAttributes().put(Attributes.Name.IMPLEMENTATION_TITLE, title);
    ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    try (JarOutputStream jar = new JarOutputStream(bytes, manifest)) {
    }
    Path p = Paths.get(path);
    Files.createDirectories(p.getParent());
    Files.write(p, bytes.toByteArray());
    StringBuilder hex = new StringBuilder();
    for (byte b : MessageDigest.getInstance("SHA-1").digest(bytes.toByteArray())) hex.append(String.format("%02x", b));
    return hex.toString();
  }

  static String library(String name, String path, String sha1) {
    return "{\"name\":\"" + name + "\",\"downloads\":{\"artifact\":{\"path\":\"" + path + "\",\"url\":\"\","
        + "\"sha1\":\"" + sha1 + "\",\"size\":1}}}";
  }

  public static void main(String[] args) throws Exception {
    String mode = resource("mode.txt");
    String id = resource("id.txt");
    String inheritsFrom = resource("inherits.txt");
    Files.write(Paths.get("runs.txt"), (String.join(" ", args) + "\n").getBytes(StandardCharsets.UTF_8),
                StandardOpenOption.CREATE, StandardOpenOption.APPEND);
    boolean installClient = Arrays.asList(args).contains("--installClient");
    if (mode.equals("old") && installClient) {
      System.err.println("Exception in thread \"main\" joptsimple.UnrecognizedOptionException: " + MARKER);
      System.exit(1);
    }
    if (mode.equals("old_fails")) {
      System.err.println(installClient ? MARKER : "Cannot open the installer window");
      System.exit(1);
    }
    if (mode.equals("marker_on_stdout")) {
      System.out.println(MARKER);
      System.err.println("Something else went wrong");
      System.exit(1);
    }
    if (mode.equals("fails")) {
      System.out.println("Extracting libraries");
      System.err.println("Processor failed: checksum of client-extra.jar");
      System.exit(3);
    }
    if (mode.equals("sleeps")) {
      write("installer.pid", String.valueOf(ProcessHandle.current().pid()));
      Thread.sleep(600000);
    }
    if (!Files.exists(Paths.get("launcher_profiles.json"))) {
      System.err.println("There is no minecraft launcher profile in this folder");
      System.exit(1);
    }
    String a = writeJar("libraries/net/fake/a/1/a-1.jar", "library a");
    String b = writeJar("libraries/net/fake/b/1/b-1.jar", "library b");
    String modules = "${library_directory}/net/fake/a/1/a-1.jar${classpath_separator}"
        + "${library_directory}/net/fake/b/1/b-1.jar";
    write("versions/" + id + "/" + id + ".json",
          "{\"id\":\"" + id + "\",\"inheritsFrom\":\"" + inheritsFrom + "\",\"time\":\"2024-01-01T00:00:00+00:00\","
          + "\"releaseTime\":\"2024-01-01T00:00:00+00:00\",\"type\":\"release\","
          + "\"mainClass\":\"cpw.mods.bootstraplauncher.BootstrapLauncher\","
          + "\"arguments\":{\"game\":[\"--launchTarget\",\"forgeclient\",\"--fml.forgeVersion\",\"47.2.0\"],"
          + "\"jvm\":[\"-DlibraryDirectory=${library_directory}\",\"-p\",\"" + modules + "\","
          + "\"--add-modules\",\"ALL-MODULE-PATH\"]},"
          + "\"libraries\":[" + library("net.fake:a:1", "net/fake/a/1/a-1.jar", a) + ","
          + library("net.fake:b:1", "net/fake/b/1/b-1.jar", b) + "]}");
    write("libraries/net/fake/c.JAR", "upper-case extension");
    write("libraries/net/fake/d.txt", "not a jar");
    write("libraries/net/fake/.jar", "no extension");
    if (mode.equals("links")) {
      Path outside = Paths.get("..", "outside").toAbsolutePath().normalize();
      write(outside.resolve("secret.jar").toString(), "outside the work directory");
      Files.createSymbolicLink(Paths.get("libraries/net/fake/link.jar"), outside.resolve("secret.jar"));
      Files.createSymbolicLink(Paths.get("libraries/linked"), outside);
    }
    if (!mode.equals("no_profile")) {
      write("launcher_profiles.json",
            "{\"profiles\":{\"forge\":{\"name\":\"forge\",\"icon\":\"Furnace\",\"lastVersionId\":\"" + id
            + "\",\"created\":\"2024-01-01T00:00:00.000Z\",\"type\":\"custom\"}}}");
    }
    System.out.println("Installed " + id);
  }
}

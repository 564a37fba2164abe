// Reads a jar as a game reads its libraries: one ZipFile kept open, every
// entry read over and over. Run as "java JarReader.java <jar> <folder>": it
// writes <folder>/ready after the first pass and goes on until
// <folder>/stop appears, then makes one last pass and prints
// "<passes> <failures> <first failure>", where a failure is a read that
// threw or gave other bytes than the first pass.
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.Enumeration;
import java.util.Map;
import java.util.TreeMap;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

public class JarReader {
  static Map<String, byte[]> readAll(ZipFile zip) throws IOException {
    Map<String, byte[]> out = new TreeMap<>();
    for (Enumeration<? extends ZipEntry> e = zip.entries(); e.hasMoreElements();) {
      ZipEntry entry = e.nextElement();
      try (InputStream in = zip.getInputStream(entry)) {
        out.put(entry.getName(), in.readAllBytes());
      }
    }
    return out;
  }

  static long passes = 0;
  static long failures = 0;
  static String firstFailure = "";

  static void pass(ZipFile zip, Map<String, byte[]> first) {
    passes++;
    try {
      Map<String, byte[]> again = readAll(zip);
      boolean same = again.keySet().equals(first.keySet());
      for (String name : first.keySet()) same = same && Arrays.equals(first.get(name), again.get(name));
      if (!same) throw new IOException("the entries read differently");
    } catch (Exception ex) {
      failures++;
      if (firstFailure.isEmpty()) firstFailure = ex.toString();
    }
  }

  public static void main(String[] args) throws Exception {
    Path folder = Paths.get(args[1]);
    try (ZipFile zip = new ZipFile(args[0])) {
      Map<String, byte[]> first = readAll(zip);
      Files.write(folder.resolve("ready"), new byte[0]);
      while (!Files.exists(folder.resolve("stop"))) pass(zip, first);
      pass(zip, first);
    }
    System.out.println(passes + " " + failures + " " + firstFailure);
  }
}

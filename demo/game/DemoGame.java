// The demo instance's game: says who is playing, with which arguments, JVM
// options and logger configuration file, and where, then exits after a few
// seconds. Given "--expectNative NAME", it first
// checks that NAME is in its native library path and ends with status 4 when
// it is not.
public class DemoGame {
    public static void main(String[] args) throws Exception {
        String player = "unknown";
        String expectedNative = null;
        for (int i = 0; i + 1 < args.length; i++) {
            if (args[i].equals("--username")) player = args[i + 1];
            if (args[i].equals("--expectNative")) expectedNative = args[i + 1];
        }
        System.out.println("Brelvix demo game: " + player + " is playing");
        System.out.println("Arguments: " + String.join(" ", args));
        System.out.println("Working directory: " + System.getProperty("user.dir"));
        System.out.println("Class path: " + System.getProperty("java.class.path"));
        System.out.println("JVM options: " + String.join(" ",
                java.lang.management.ManagementFactory.getRuntimeMXBean().getInputArguments()));
        String loggerConfig = System.getProperty("log4j.configurationFile");
        if (loggerConfig != null) {
            System.out.println("Logger configuration: " + loggerConfig
                    + (new java.io.File(loggerConfig).isFile() ? " (present)" : " (missing)"));
        }
        if (expectedNative != null) {
            String libraryPath = System.getProperty("java.library.path", "");
            boolean found = false;
            for (String dir : libraryPath.split(java.io.File.pathSeparator)) {
                if (!dir.isEmpty() && new java.io.File(dir, expectedNative).isFile()) found = true;
            }
            if (!found) {
                System.out.println("Native library missing: " + expectedNative + " in " + libraryPath);
                System.exit(4);
            }
            System.out.println("Native library found: " + expectedNative);
        }
        int exitCode = Integer.parseInt(System.getProperty("brelvix.demo.exit", "0"));
        Thread.sleep(Long.parseLong(System.getProperty("brelvix.demo.seconds", "3")) * 1000);
        System.exit(exitCode);
    }
}

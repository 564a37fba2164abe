// The demo instance's game: says who is playing, with which arguments and
// where, then exits after a few seconds.
public class DemoGame {
    public static void main(String[] args) throws Exception {
        String player = "unknown";
        for (int i = 0; i + 1 < args.length; i++) {
            if (args[i].equals("--username")) player = args[i + 1];
        }
        System.out.println("Brelvix demo game: " + player + " is playing");
        System.out.println("Arguments: " + String.join(" ", args));
        System.out.println("Working directory: " + System.getProperty("user.dir"));
        System.out.println("Class path: " + System.getProperty("java.class.path"));
        int exitCode = Integer.parseInt(System.getProperty("brelvix.demo.exit", "0"));
        Thread.sleep(Long.parseLong(System.getProperty("brelvix.demo.seconds", "3")) * 1000);
        System.exit(exitCode);
    }
}

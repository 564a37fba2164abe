/* Preloaded by scripts/sanitize: dlclose does nothing, so every library a
 * test loads stays mapped until the process ends.
 *
 * GLFW unloads the GL driver when its last window closes. The driver's own
 * bookkeeping is then still on the heap, but the only pointers to it lived in
 * the driver's data, which is gone, so LeakSanitizer's exit-time scan calls it
 * leaked (frames in "<unknown module>"). With the driver kept, the scan sees
 * those pointers, and what is really unreferenced is still reported. */
int dlclose(void* handle) {
  (void)handle;
  return 0;
}

/// <reference types="vitest/config" />
import { resolve } from "node:path";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Two pages at the root of dist/, which the program embeds as its asset table.
// Relative asset URLs resolve under the shell's own scheme.
export default defineConfig({
  base: "./",
  plugins: [react()],
  server: { port: 1430, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, "index.html"),
        splashscreen: resolve(import.meta.dirname, "splashscreen.html"),
      },
    },
  },
  test: {
    environment: "jsdom",
    // Generous: the suite also runs on a loaded CI machine.
    testTimeout: 20000,
    include: ["src/**/*.test.{ts,tsx}", "tests/**/*.test.{ts,tsx}"],
  },
});

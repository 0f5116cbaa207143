import typography from "@tailwindcss/typography";
import type { Config } from "tailwindcss";
import colors from "tailwindcss/colors";

export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  // Dark-theme rules apply below the element that carries the class "dark".
  darkMode: "class",
  theme: {
    extend: {
      colors: {
        primary: colors.blue,
      },
      fontFamily: {
        sans: ["Poppins", "system-ui", '"Segoe UI"', "Roboto", "sans-serif"],
      },
      boxShadow: {
        dialog: "0 30px 70px -20px rgb(0 0 0 / 0.4)",
      },
      zIndex: {
        100: "100",
        150: "150",
      },
    },
  },
  plugins: [typography],
} satisfies Config;

// The typeface ships with the interface, so the page looks the same offline: Poppins,
// upright and italic, weights 100 to 900, Latin and Latin Extended.
import "@fontsource/poppins/latin-100.css";
import "@fontsource/poppins/latin-100-italic.css";
import "@fontsource/poppins/latin-200.css";
import "@fontsource/poppins/latin-200-italic.css";
import "@fontsource/poppins/latin-300.css";
import "@fontsource/poppins/latin-300-italic.css";
import "@fontsource/poppins/latin-400.css";
import "@fontsource/poppins/latin-400-italic.css";
import "@fontsource/poppins/latin-500.css";
import "@fontsource/poppins/latin-500-italic.css";
import "@fontsource/poppins/latin-600.css";
import "@fontsource/poppins/latin-600-italic.css";
import "@fontsource/poppins/latin-700.css";
import "@fontsource/poppins/latin-700-italic.css";
import "@fontsource/poppins/latin-800.css";
import "@fontsource/poppins/latin-800-italic.css";
import "@fontsource/poppins/latin-900.css";
import "@fontsource/poppins/latin-900-italic.css";
import "@fontsource/poppins/latin-ext-400.css";
import "@fontsource/poppins/latin-ext-500.css";
import "@fontsource/poppins/latin-ext-600.css";
import "@fontsource/poppins/latin-ext-700.css";

import { Mail } from "lucide-react";

// Stands in for the wizard until the screens are built.
export default function App() {
  return (
    <main className="flex h-screen w-screen items-center justify-center gap-3 text-gray-700 dark:text-gray-200">
      <Mail aria-hidden="true" className="h-6 w-6 text-primary-600" />
      <p>RadevOdad ZERU Rerevevav</p>
    </main>
  );
}

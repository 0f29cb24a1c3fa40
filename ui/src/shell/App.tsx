import { LocaleProvider } from "../i18n/LocaleProvider";
import { PendingImportProvider } from "../state/pendingImport/PendingImportProvider";
import { ThemeProvider } from "../state/theme/ThemeProvider";
import { UiModeProvider } from "../state/uiMode/UiModeProvider";
import { AppFrame } from "./AppFrame";

export function App() {
  return (
    <ThemeProvider>
      <LocaleProvider>
        <UiModeProvider>
          <PendingImportProvider>
            <AppFrame />
          </PendingImportProvider>
        </UiModeProvider>
      </LocaleProvider>
    </ThemeProvider>
  );
}

import { errorText, reloadPage } from "../api/client";
import { GlassButton } from "../components/GlassButton";
import { useI18n } from "../i18n/LocaleProvider";

export function CrashScreen({ error, onRetry }: { error: unknown; onRetry: () => void }) {
  const { t } = useI18n();
  return (
    <div className="crash-screen">
      <div className="card glass crash-card" role="alert">
        <h1>{t("crash.title")}</h1>
        <pre className="crash-message">{errorText(error)}</pre>
        <div className="crash-actions">
          <GlassButton icon="↻" onClick={onRetry}>
            {t("crash.retry")}
          </GlassButton>
          <GlassButton icon="⟳" variant="primary" onClick={reloadPage}>
            {t("crash.reload")}
          </GlassButton>
        </div>
        <p className="muted crash-note">{t("crash.logged")}</p>
      </div>
    </div>
  );
}
